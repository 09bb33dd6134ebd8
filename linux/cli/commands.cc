#include "linux/cli/commands.h"

#include "linux/base/brand.h"
#include "linux/checker/checker.h"
#include "linux/cli/install_service.h"
#include "linux/cli/run.h"
#include "linux/cli/sudo_setup.h"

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
  c.pair = []() -> Status { return NotBuilt("pair"); };
  c.status = []() -> Status { return NotBuilt("status"); };
  c.unpair = [](const std::string&) -> Status { return NotBuilt("unpair"); };
  c.setPassword = [](bool) -> Status { return NotBuilt("set-password"); };
  c.forgetPassword = []() -> Status { return NotBuilt("forget-password"); };
  c.setWait = [](const std::string&) -> Status { return NotBuilt("set-wait"); };
  c.installService = cmdInstallService;
  c.enableSudo = cmdEnableSudo;
  c.disableSudo = cmdDisableSudo;
  return c;
}

}  // namespace qm
