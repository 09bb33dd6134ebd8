/*
 * Builds the table that ties each command to the function doing its work. No command runs here:
 * main passes the table to runMain, so another caller can hand over different functions.
 */
#include "linux/cli/commands.h"

#include "linux/checker/checker.h"
#include "linux/cli/client.h"
#include "linux/cli/install_service.h"
#include "linux/cli/pair.h"
#include "linux/cli/run.h"
#include "linux/cli/set_relay.h"
#include "linux/cli/sudo_setup.h"

namespace qm {

// The real command behind each first argument.
Commands defaultCommands() {
  Commands c;
  c.checker = [](const std::vector<std::string>& args) { return runChecker(args); };
  c.run = cmdRun;
  // The lambdas fill in default options, which the table's signatures leave out. An empty `tick`
  // in PairOptions makes cmdPair use its real one-second ticker.
  c.pair = []() { return cmdPair(PairOptions{}); };
  c.status = []() { return cmdStatus(ClientOptions{}); };
  c.unpair = [](const std::string& nameOrId) { return cmdUnpair(ClientOptions{}, nameOrId); };
  c.setPassword = [](bool fromStdin) { return cmdSetPassword(ClientOptions{}, fromStdin); };
  c.forgetPassword = []() { return cmdForgetPassword(ClientOptions{}); };
  c.setWait = [](const std::string& wait) { return cmdSetWait(ClientOptions{}, wait); };
  c.setRelay = cmdSetRelay;
  c.installService = cmdInstallService;
  c.enableSudo = cmdEnableSudo;
  c.disableSudo = cmdDisableSudo;
  return c;
}

}  // namespace qm
