// Turning sudo approvals on for macOS from the Mac app: the setup's state,
// read from the installed files on every refresh, and the two ways the app
// runs the bundled helper programs as root (the administrator prompt when
// "/etc/pam.d/sudo_local" need not change, a script opened in Terminal when
// it must, since macOS lets only Terminal change that file).
//
// Everything runs on the main thread except the blocking runs of other
// programs (the installed checker's `version`, osascript), which go through
// MainLoop::runBlocking with a time limit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mac/App/devices.h"
#include "Mac/App/loop.h"
#include "base/clock.h"
#include "base/error.h"
#include "core/protocol.h"

namespace qm::mac {

class AppModel;

// Where the setup's files are. The real app uses forRoot("") ; the tests and
// the simulator move the whole tree under a folder of their own.
struct SudoPaths {
  std::string installedChecker;  // /usr/local/libexec/quillmoor/quillmoor-agent
  std::string approversFile;     // /etc/quillmoor/approvers.json
  std::string pamFile;           // /etc/pam.d/sudo_local
  std::string pamModule;         // /usr/local/lib/pam/pam_quillmoor.so.2
  std::string helpers;           // the bundle's Contents/Helpers

  // The fixed paths with `root` in front of each, and `helpers` as given.
  static SudoPaths forRoot(std::string_view root, std::string helpers);
  std::string helper(std::string_view name) const { return helpers + "/" + std::string(name); }
};

// The helper programs, in the order in which they are always listed.
inline constexpr std::string_view kHelperNames[] = {"quillmoor-agent", "pam_quillmoor.so.2",
                                                    "pam-probe"};

struct SudoApprovals {
  enum class Kind { kOff, kLineLeftOver, kOn, kOutdated, kStale, kOtherVersion };
  Kind kind = Kind::kOff;
  std::string name;  // the phone of kOutdated and kStale
  friend bool operator==(const SudoApprovals&, const SudoApprovals&) = default;
};
std::string_view kindName(SudoApprovals::Kind kind);

// The PAM file's text: a line that is not a comment names the module.
bool sudoLocalMentionsModule(std::string_view text);
// Some line is exactly "auth sufficient <module> <checker>", spacing aside.
bool sudoLocalHasLine(std::string_view text, const SudoPaths& paths);

// The state, from the PAM file's text and the approvers file's text (absent
// when unreadable), the confirmed phones in order, the installed checker's
// version and the app's own version (empty for none).
//
// An entry of the file stands for a phone when its key (idHash, or the
// SHA-256 of its id) is the hash of the phone's id. A phone whose entry
// carries another public key (re-paired with a new key) is outdated too:
// the checker would reject every approval it signs.
SudoApprovals computeSudoApprovals(const std::optional<std::string>& pamText,
                                   const std::optional<std::string>& approversText,
                                   const std::vector<MacDevice>& confirmed,
                                   const std::optional<std::string>& installedVersion,
                                   std::string_view appVersion);

// x in single quotes for the shell, each "'" written as '\''.
std::string shellQuote(std::string_view x);

// What the setup script needs to know.
struct SetupScriptInput {
  SudoPaths paths;
  std::string teamIdentifier;
  std::map<std::string, std::string> codeHashes;  // helper file name -> cdhash
  std::string approversJSON;
  std::string userName;
  bool ask = false;  // opened in Terminal: enable-sudo asks which phones
};
// The two codesign lines of each helper program, joined by newlines.
std::string verificationLines(const SetupScriptInput& in);
// The script root runs: copies the helpers into a folder only root can
// write, checks each copy's signature and code-directory hash, and runs the
// copied checker's enable-sudo. No newline at its end.
std::string setupScript(const SetupScriptInput& in);

// The arguments osascript gets: the AppleScript lines, then the script and
// the prompt as plain arguments, so that neither is ever parsed as
// AppleScript.
std::vector<std::string> osascriptArguments(std::string_view script, std::string_view prompt);
// osascript's standard error after a failure, as a message: empty for a
// cancelled prompt ("(-128)"), otherwise the text after the last
// "execution error: " without its trailing numeric code.
std::string cleanOsascriptError(std::string_view errorText);

// The Terminal command file's text. root.sh lies in a folder the user can
// write, so the command copies it into a fresh folder only root can write
// and checks its SHA-256 there (`rootScriptHash`, lower-case hex) before it
// runs it; a changed script stops with a message and nothing runs as root.
std::string terminalCommand(std::string_view header, std::string_view rootScript,
                            std::string_view rootScriptHash, std::string_view folder);

// "A", "A and B", "A, B, and C".
std::string joinedList(const std::vector<std::string>& items);

// --- The system the setup reaches -------------------------------------------

// File access, program runs and Terminal (Foundation, NSWorkspace,
// posix_spawn). run blocks and is called off the main thread only.
class SudoSystem {
 public:
  virtual ~SudoSystem() = default;
  // The file as UTF-8 text; absent when it cannot be read.
  virtual std::optional<std::string> readFile(const std::string& path) = 0;
  // The file's modification date; absent when it cannot be read.
  virtual std::optional<Time> modificationDate(const std::string& path) = 0;
  // An executable regular file.
  virtual bool isExecutable(const std::string& path) = 0;
  struct Ran {
    std::optional<std::string> startError;  // could not start (or timed out)
    int exitStatus = 0;
    std::string out;  // standard output
    std::string err;  // standard error
  };
  // Runs `program` with `args`; after `timeout` it is killed and counts as
  // not started.
  virtual Ran run(const std::string& program, const std::vector<std::string>& args,
                  Duration timeout) = 0;
  // A new folder with mode 0700; the error's description.
  virtual Status createPrivateFolder(const std::string& path) = 0;
  // Written atomically with `mode`.
  virtual Status writeFile(const std::string& path, std::string_view text, int mode) = 0;
  // NSWorkspace openURLs: [file] withApplicationAtURL: Terminal.app.
  virtual void openInTerminal(const std::string& commandFile) = 0;
};

// The code-signing checks of the Security framework.
class CodeSigner {
 public:
  virtual ~CodeSigner() = default;
  // The team identifier of the app's own signature; absent when unsigned.
  virtual std::optional<std::string> ownTeamIdentifier() = 0;
  // The app validated with its nested code, each file of Contents/Helpers
  // to its code-directory hash in lower-case hex, and the app validated
  // again; absent at any failure.
  virtual std::optional<std::map<std::string, std::string>> helperCodeHashes() = 0;
};

// --- The setup, as the app model and the menu use it -----------------------

class SudoSetup {
 public:
  // How long the installed checker may take to print its version.
  static constexpr Duration kVersionTimeout = std::chrono::seconds(3);
  // osascript waits for a person at the prompt: long, but not forever.
  static constexpr Duration kAdministratorTimeout = std::chrono::minutes(10);
  static constexpr std::string_view kOsascript = "/usr/bin/osascript";

  // Reads the state once and hooks itself into the model's refresh. The
  // objects outlive it.
  SudoSetup(AppModel& model, MainLoop& loop, SudoSystem& system, CodeSigner& signer,
            SudoPaths paths, std::string userName, std::string temporaryDirectory,
            std::string appVersion);
  ~SudoSetup();

  // Recomputes the state; reads the installed checker's version again (off
  // the main thread) when its modification date changed.
  void refresh();
  // Turns approvals on or brings them up to date (true) or off (false).
  // None for success, "" for a cancelled prompt, else the failure.
  Task<std::optional<std::string>> setSudoApprovals(bool on);
  std::optional<std::string> removeSudoLineInTerminal();
  bool hasHelperPrograms();

  const SudoApprovals& sudoApprovals() const { return state_; }
  const std::optional<std::string>& installedCheckerVersion() const { return version_; }
  const std::optional<Time>& installedCheckerDate() const { return date_; }
  const SudoPaths& paths() const { return paths_; }
  const std::string& userName() const { return userName_; }
  // The confirmed phones: those of the trusted list, all without one.
  std::vector<MacDevice> confirmedDevices() const;

 private:
  void recompute();
  Task<void> readVersion(std::weak_ptr<int> alive);
  Task<std::optional<std::string>> runAsAdministrator(std::string script, std::string prompt);
  std::optional<std::string> openInTerminal(const std::string& script, const std::string& header,
                                            const std::string& logText);
  std::optional<std::string> finish(std::optional<std::string> message, bool on);

  AppModel& model_;
  MainLoop& loop_;
  SudoSystem& system_;
  CodeSigner& signer_;
  SudoPaths paths_;
  std::string userName_;
  std::string temp_;
  std::string appVersion_;
  SudoApprovals state_;
  std::optional<std::string> version_;
  std::optional<Time> date_;
  bool dateRead_ = false;
  bool readingVersion_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qm::mac
