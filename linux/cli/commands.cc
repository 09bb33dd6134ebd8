#include "linux/cli/commands.h"

#include "linux/base/brand.h"
#include "linux/checker/checker.h"
#include "linux/cli/client.h"
#include "linux/cli/install_service.h"
#include "linux/cli/pair.h"
#include "linux/cli/run.h"

namespace qm {

namespace {

Error NotBuilt(std::string_view command) {
  return Error::New(std::string(command) + " is not available in this build of " +
                    std::string(brand::programName) + " yet");
}

}  // namespace

// Each command not built yet fails honestly: a user (or PAM) must never see
// success for work that was not done. A real command takes its stub's place
// here.
Commands DefaultCommands() {
  Commands c;
  c.checker = [](const std::vector<std::string>& args) { return runChecker(args); };
  c.run = cmdRun;
  c.pair = []() { return cmdPair(PairOptions{}); };
  c.status = []() { return cmdStatus(ClientOptions{}); };
  c.unpair = [](const std::string& nameOrId) { return cmdUnpair(ClientOptions{}, nameOrId); };
  c.setPassword = [](bool fromStdin) { return cmdSetPassword(ClientOptions{}, fromStdin); };
  c.forgetPassword = []() { return cmdForgetPassword(ClientOptions{}); };
  c.setWait = [](const std::string& wait) { return cmdSetWait(ClientOptions{}, wait); };
  c.installService = cmdInstallService;
  c.enableSudo = [](const std::vector<std::string>&) -> Status { return NotBuilt("enable-sudo"); };
  c.disableSudo = []() -> Status { return NotBuilt("disable-sudo"); };
  return c;
}

}  // namespace qm
