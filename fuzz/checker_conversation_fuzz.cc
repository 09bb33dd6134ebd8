// The checker's inputs from outside root's control: the agent's messages on
// the control socket, read as a stream of JSON values, and (from the PAM
// line) its options and durations.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "linux/checker/checker_options.h"
#include "linux/checker/checker_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      args.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  (void)qm::parseCheckerOptions(args);
  (void)qm::parseDuration(in);

  // Larger inputs would fill the socket buffer before anything reads it.
  if (in.size() > 100'000) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  qm::UniqueFd agent(sv[0]);
  qm::AgentConnection conn{qm::UniqueFd(sv[1])};
  std::string_view rest = in;
  while (!rest.empty()) {
    ssize_t n = ::write(agent.get(), rest.data(), rest.size());
    if (n <= 0) return 0;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(agent.get(), SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; i < 1000; ++i) {
    if (!conn.receive(deadline)) break;
  }
  return 0;
}
