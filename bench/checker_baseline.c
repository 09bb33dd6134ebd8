/* The yardstick for the checker's start-up: a C program that does the
 * checker's first work (open the system log, read the approvers file named
 * by its argument, say something) and nothing else. */
#include <stdio.h>
#include <syslog.h>

int main(int argc, char** argv) {
  char buf[65536];
  size_t n = 0;
  FILE* f = NULL;
  openlog("quillmoor", LOG_NDELAY, LOG_AUTH);
  if (argc > 1 && (f = fopen(argv[1], "r")) != NULL) {
    n = fread(buf, 1, sizeof buf, f);
    fclose(f);
  }
  printf("read %zu bytes\n", n);
  return f != NULL ? 0 : 1;
}
