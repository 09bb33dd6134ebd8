// quillmoor-relay: parses the command line and runs the relay until SIGINT
// or SIGTERM, or copies a SQLite file's registrations into Redis.
#include <cstdio>
#include <string_view>
#include <vector>

#include "relay/relay.h"
#include "relay/settings.h"

// Exits with 2 when the command line, or the settings of an import, are refused, with 1 when the
// import or the server fails, and with 0 otherwise, help included.
int main(int argc, char** argv) {
  // The views point into argv, which outlives them, so the arguments are not copied.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto cl = qm::relay::parseCommandLine(args);
  if (!cl) {
    std::fprintf(stderr, "error: %s\n", cl.error().message().c_str());
    return 2;
  }
  if (cl->help) {
    std::fputs(qm::relay::helpText().c_str(), stdout);
    return 0;
  }
  // A non-empty importDatabase selects the copy into Redis; the process then ends without creating
  // a server.
  if (!cl->settings.importDatabase.empty()) {
    if (auto st = cl->settings.check(); !st) {
      std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
      return 2;
    }
    auto copied = qm::relay::importIntoRedis(cl->settings);
    if (!copied) {
      std::fprintf(stderr, "error: %s\n", copied.error().message().c_str());
      return 1;
    }
    std::printf("copied %zu registrations into Redis\n", *copied);
    return 0;
  }
  auto server = qm::relay::RelayServer::create(cl->settings);
  if (!server) {
    std::fprintf(stderr, "error: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->stopOnSignals();
  if (auto st = (*server)->run(); !st) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
