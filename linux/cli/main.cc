#include <cstdio>

int main() {
  std::puts("quillmoor-agent");
  return 0;
}
