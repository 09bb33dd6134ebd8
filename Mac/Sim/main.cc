// quillmoor-mac-sim: the Mac app on a simulated Mac, for development and
// the end-to-end tests.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "Mac/Sim/simulator.h"

namespace {

// Goes to standard output for --help, with exit status 0, and to standard error for a mistaken
// command line, with status 2.
constexpr std::string_view kUsage =
    "usage: quillmoor-mac-sim --home DIR [--relay URL] [--user NAME]\n"
    "                         [--account-password PW] [--computer-name NAME]\n"
    "                         [--no-accessibility] [--driver PATH]\n"
    "                         [--sudo-root DIR] [--panel PORT]\n"
    "\n"
    "Runs the Mac app's core on a simulated Mac whose home folder is DIR: user\n"
    "defaults, keychain and sockets live under it. Every log event is also\n"
    "printed on standard error. The driver socket (DIR/driver.sock unless\n"
    "--driver names one) takes one JSON object per line, such as\n"
    "{\"do\":\"startPairing\"} or {\"do\":\"savePassword\",\"password\":\"...\"}, and\n"
    "answers each with one line. {\"do\":\"showDialog\",\"lines\":[...],\"kind\":K}\n"
    "shows a password dialog of the system's authentication agent (K is\n"
    "password, twoStep or stubborn) and gives its number N;\n"
    "{\"do\":\"dialog\",\"dialog\":N} tells whether it is open, filled or cancelled.\n"
    "--panel serves the menu panel as a web page\n"
    "on 127.0.0.1 (port 0 picks a free one; the address is printed). The sudo\n"
    "setup's installed files live under --sudo-root (default DIR/root).\n";

}  // namespace

// Exit status 2 means that the command line was refused before the simulator started, 1 that
// runSimulator() reported an error. An option given twice keeps its last value, since each match
// writes over the field.
int main(int argc, char** argv) {
  qm::mac::SimulatorOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument and moves `i` onto it, so the loop does not read it again as an
    // option. It fails at the end of the line. What follows is taken as it stands: in `--home
    // --relay` the home becomes `--relay`.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--home") {
      ok = value(options.home);
    } else if (arg == "--relay") {
      ok = value(options.relay);
    } else if (arg == "--user") {
      ok = value(options.user);
    } else if (arg == "--account-password") {
      ok = value(options.accountPassword);
      // Out of the process listing once read.
      if (ok) std::memset(argv[i], 0, std::strlen(argv[i]));
    } else if (arg == "--computer-name") {
      ok = value(options.computerName);
    } else if (arg == "--no-accessibility") {
      options.accessibility = false;
    } else if (arg == "--driver") {
      ok = value(options.driverSocket);
    } else if (arg == "--sudo-root") {
      ok = value(options.sudoRoot);
    } else if (arg == "--panel") {
      std::string port;
      ok = value(port);
      char* end = nullptr;
      long n = ok ? std::strtol(port.c_str(), &end, 10) : -1;
      // The order matters: `end` is set only when a value was read, so `ok` is tested before
      // `*end`. Empty text parses as 0 and needs its own check; `80x` stops at the x, and 70000 is
      // out of range.
      ok = ok && !port.empty() && *end == '\0' && n >= 0 && n <= 65535;
      if (ok) options.panelPort = static_cast<uint16_t>(n);
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << kUsage;
      return 2;
    }
  }
  // An empty --home counts as a missing one.
  if (options.home.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  qm::Status s = qm::mac::runSimulator(options);
  if (!s) {
    std::cerr << "error: " << s.error().message() << "\n";
    return 1;
  }
  return 0;
}
