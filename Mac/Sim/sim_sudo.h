// The sudo setup's system on the simulated Mac: the real file system (the
// tests and the simulator put the installed tree under a folder of their
// own), real runs of the installed checker, and a scripted administrator
// prompt and Terminal, which record what they were given instead of running
// anything as root.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Mac/App/sudo_setup.h"

namespace qm::mac {

// A signer whose answers the test or the simulator chooses.
class SimSigner : public CodeSigner {
 public:
  std::optional<std::string> teamIdentifier = "QMTEAM1234";
  std::optional<std::map<std::string, std::string>> hashes =
      std::map<std::string, std::string>{{"pam-probe", std::string(40, 'c')},
                                         {"pam_quillmoor.so.2", std::string(40, 'b')},
                                         {"quillmoor-agent", std::string(40, 'a')}};

  std::optional<std::string> ownTeamIdentifier() override { return teamIdentifier; }
  std::optional<std::map<std::string, std::string>> helperCodeHashes() override { return hashes; }
};

class SimSudoSystem : public SudoSystem {
 public:
  // Files larger than this are not read (the PAM file and the approvers
  // file are a few kilobytes).
  static constexpr size_t kMaxFile = 1 << 20;

  struct Run {
    std::string program;
    std::vector<std::string> args;
    Duration timeout{};
  };

  std::optional<std::string> readFile(const std::string& path) override;
  std::optional<Time> modificationDate(const std::string& path) override;
  bool isExecutable(const std::string& path) override;
  // osascript answers with `administratorAnswer`; every other program runs.
  Ran run(const std::string& program, const std::vector<std::string>& args,
          Duration timeout) override;
  Status createPrivateFolder(const std::string& path) override;
  Status writeFile(const std::string& path, std::string_view text, int mode) override;
  void openInTerminal(const std::string& commandFile) override;

  // What the administrator prompt answers: exit status 0 by default.
  void answerAdministrator(Ran answer);
  std::vector<Run> runs() const;
  std::vector<std::string> openedInTerminal() const;

 private:
  mutable std::mutex mu_;
  Ran administrator_;
  std::vector<Run> runs_;
  std::vector<std::string> opened_;
};

}  // namespace qm::mac
