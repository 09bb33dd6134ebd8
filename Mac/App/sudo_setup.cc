/*
 * Works out whether sudo approvals are on and runs the steps that switch them. Free functions do
 * the text work: they read the PAM and approvers texts, compare them with the confirmed phones and
 * build the shell scripts. SudoSetup feeds them from SudoSystem, AppModel and CodeSigner;
 * refresh() leads to recompute(), which keeps the result in state_. setSudoApprovals() either runs
 * a script through osascript or writes one for Terminal. Its coroutines hold a weak reference to
 * alive_ and test it after a wait before they touch members again.
 */
#include "Mac/App/sudo_setup.h"

#include <algorithm>
#include <regex>

#include "Mac/App/app_model.h"
#include "base/brand.h"
#include "base/encoding.h"
#include "base/text.h"
#include "core/crypto.h"
#include "core/signing.h"
#include "core/state.h"

namespace qm::mac {

namespace {

// Searched for as a substring, so it also matches the installed name with its .so.2 ending.
// SudoPaths::forRoot() builds that name from Brand::id, and the two have to agree.
constexpr std::string_view kModuleWord = "pam_quillmoor.so";
constexpr std::string_view kTerminal = "/System/Applications/Utilities/Terminal.app";

// The results are views into `text`, which must outlive them. Blank lines are dropped and a last
// line without a newline is kept: "a\n\nb" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) out.push_back(line);
    // npos + 1 wraps to 0, so going on would remove nothing and loop forever on the last line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Brings both forms of entry to the hash that deviceIDHash() gives for a phone, so they can be
// compared. An entry with neither form gives an empty key, which computeSudoApprovals() treats as
// matching no phone.
std::string entryKey(const Approver& a) {
  if (!a.idHash.empty()) return a.idHash;
  if (!a.id.empty()) return deviceIDHash(a.id);
  return {};
}

std::string sha256Hex(std::string_view text) { return hexEncode(sha256(text)); }

}  // namespace

// `root` is put in front as it stands, so an empty one gives the absolute system paths. `helpers`
// is taken whole, without the root.
SudoPaths SudoPaths::forRoot(std::string_view root, std::string helpers) {
  const std::string r(root);
  const std::string id(Brand::id);
  return SudoPaths{
      .installedChecker = r + "/usr/local/libexec/" + id + "/" + id + "-agent",
      .approversFile = r + "/etc/" + id + "/approvers.json",
      .pamFile = r + "/etc/pam.d/sudo_local",
      .pamModule = r + "/usr/local/lib/pam/pam_" + id + ".so.2",
      .helpers = std::move(helpers),
  };
}

std::string_view kindName(SudoApprovals::Kind kind) {
  switch (kind) {
    case SudoApprovals::Kind::kOff:
      return "off";
    case SudoApprovals::Kind::kLineLeftOver:
      return "lineLeftOver";
    case SudoApprovals::Kind::kOn:
      return "on";
    case SudoApprovals::Kind::kOutdated:
      return "outdated";
    case SudoApprovals::Kind::kStale:
      return "stale";
    case SudoApprovals::Kind::kOtherVersion:
      return "otherVersion";
  }
  return "off";
}

// The loose test: a mention in a line not starting with # is enough, whatever its other fields. It
// feeds the shown state, while sudoLocalHasLine() wants exactly four matching fields and decides
// how setSudoApprovals() turns approvals on.
bool sudoLocalMentionsModule(std::string_view text) {
  return std::ranges::any_of(lines(text), [](std::string_view line) {
    return !line.starts_with('#') && line.find(kModuleWord) != std::string_view::npos;
  });
}

bool sudoLocalHasLine(std::string_view text, const SudoPaths& paths) {
  return std::ranges::any_of(lines(text), [&](std::string_view line) {
    std::vector<std::string_view> f = fields(line);
    return f.size() == 4 && f[0] == "auth" && f[1] == "sufficient" && f[2] == paths.pamModule &&
           f[3] == paths.installedChecker;
  });
}

// The first test that fails decides the kind, so the order ranks them: file and line, then phones
// missing from the file or listed with another key, then entries without a phone, then the
// version. With phones A and B confirmed and A and C in the file, the answer is kOutdated for B,
// and C is not reached.
SudoApprovals computeSudoApprovals(const std::optional<std::string>& pamText,
                                   const std::optional<std::string>& approversText,
                                   const std::vector<MacDevice>& confirmed,
                                   const std::optional<std::string>& installedVersion,
                                   std::string_view appVersion) {
  using Kind = SudoApprovals::Kind;
  const bool line = pamText && sudoLocalMentionsModule(*pamText);
  std::optional<Approvers> file;
  if (approversText) {
    if (Result<Approvers> parsed = Approvers::fromJSON(*approversText)) file = std::move(*parsed);
  }
  if (!file) return {line ? Kind::kLineLeftOver : Kind::kOff, {}};
  if (!line) return {Kind::kOff, {}};

  std::vector<std::string> keys;
  // keys[i] belongs to file->devices[i]; the iterator arithmetic and the index below rely on that.
  for (const Approver& a : file->devices) keys.push_back(entryKey(a));
  for (const MacDevice& phone : confirmed) {
    const std::string hash = deviceIDHash(phone.id);
    auto entry = std::find(keys.begin(), keys.end(), hash);
    if (entry == keys.end() ||
        file->devices[static_cast<size_t>(entry - keys.begin())].publicKey != phone.publicKey) {
      return {Kind::kOutdated, phone.name};
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    bool matched = !keys[i].empty() && std::ranges::any_of(confirmed, [&](const MacDevice& p) {
      return deviceIDHash(p.id) == keys[i];
    });
    if (!matched) return {Kind::kStale, file->devices[i].name};
  }
  // An unknown version isn't held against the state: the checker may not have been read yet, or
  // may have failed to run.
  if (!installedVersion) return {Kind::kOn, {}};
  if (!appVersion.empty() && *installedVersion == appVersion) return {Kind::kOn, {}};
  return {Kind::kOtherVersion, {}};
}

std::string shellQuote(std::string_view x) {
  std::string out = "'";
  for (char c : x) {
    // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote added
    // and the string opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Two checks for each helper: the signing team, then the exact code hash for the architecture that
// uname reports. In setupScript() they run under set -e, where one failure stops the script.
// "$dir" stays outside shellQuote() so that the shell expands it.
std::string verificationLines(const SetupScriptInput& in) {
  std::string out;
  for (std::string_view name : kHelperNames) {
    auto hash = in.codeHashes.find(std::string(name));
    std::string cdhash = hash == in.codeHashes.end() ? std::string() : hash->second;
    if (!out.empty()) out += "\n";
    out += "codesign --verify --strict -R=" +
           shellQuote("anchor apple generic and certificate leaf[subject.OU] = \"" +
                      in.teamIdentifier + "\"") +
           " \"$dir\"/" + shellQuote(name) + "\n";
    out += "codesign --verify --strict --arch \"$(uname -m)\" -R=" +
           shellQuote("cdhash H\"" + cdhash + "\"") + " \"$dir\"/" + shellQuote(name);
  }
  return out;
}

// The helpers are copied to a new folder first and the copies are checked, so the files that run
// are the ones that were checked. The trap removes the folder on success and failure alike.
std::string setupScript(const SetupScriptInput& in) {
  const std::string id(Brand::id);
  std::string s =
      "set -e\ndir=$(mktemp -d /private/tmp/" + id + ".XXXXXX)\ntrap 'rm -rf \"$dir\"' EXIT\ncp ";
  // The order of kHelperNames matters here and below: 0 is the program that runs, 1 goes to
  // --module and 2 to --pam-probe.
  s += shellQuote(in.paths.helper(kHelperNames[0])) + " " +
       shellQuote(in.paths.helper(kHelperNames[1])) + " " +
       shellQuote(in.paths.helper(kHelperNames[2])) + " \"$dir\"\n";
  s += verificationLines(in);
  // The '%s' format writes the JSON as it is, without interpreting % or backslashes in it.
  // SUDO_USER is set for the helper's command alone.
  s += "\nprintf '%s' " + shellQuote(in.approversJSON) +
       " > \"$dir/approvers.json\"\nSUDO_USER=" + shellQuote(in.userName);
  s += " \"$dir/" + std::string(kHelperNames[0]) +
       "\" enable-sudo --approvers \"$dir/approvers.json\" \\\n  --module \"$dir/" +
       std::string(kHelperNames[1]) + "\" --pam-probe \"$dir/" + std::string(kHelperNames[2]) +
       "\"";
  if (in.ask) s += " --ask";
  return s;
}

std::vector<std::string> osascriptArguments(std::string_view script, std::string_view prompt) {
  // The script and prompt travel as items 1 and 2 of argv, not inside the AppleScript source, so
  // they need no AppleScript quoting; their order must match the item numbers.
  return {"-e",
          "on run argv",
          "-e",
          "do shell script (item 1 of argv) with prompt (item 2 of argv) with administrator "
          "privileges",
          "-e",
          "end run",
          std::string(script),
          std::string(prompt)};
}

std::string cleanOsascriptError(std::string_view errorText) {
  // -128 is AppleScript's code for a cancelled prompt. The empty result lets finish() return
  // without logging an error.
  if (errorText.find("(-128)") != std::string_view::npos) return {};
  constexpr std::string_view kMarker = "execution error: ";
  std::string_view rest = errorText;
  if (size_t at = rest.rfind(kMarker); at != std::string_view::npos) {
    rest.remove_prefix(at + kMarker.size());
  }
  // Cuts the trailing error number: "0:9: execution error: No such file (1)" has by now lost its
  // front and ends as "No such file".
  static const std::regex kCode(R"( \(-?\d+\)\s*$)");
  std::string out = std::regex_replace(std::string(rest), kCode, "");
  return std::string(trimSpace(out));
}

std::string terminalCommand(std::string_view header, std::string_view rootScript,
                            std::string_view rootScriptHash, std::string_view folder) {
  // Run as root by sudo: $1 is root.sh, $2 its hash. The copy lies in a
  // folder that mktemp made for root alone, so it cannot change after the
  // check.
  constexpr std::string_view kCheckedRun =
      "set -e; d=$(mktemp -d /private/tmp/quillmoor.XXXXXX); trap \"rm -rf \\\"\\$d\\\"\" EXIT; "
      "cp \"$1\" \"$d/root.sh\"; "
      "[ \"$(/usr/bin/shasum -a 256 < \"$d/root.sh\" | cut -c1-64)\" = \"$2\" ] || "
      "{ echo \"The setup script was changed after Quillmoor wrote it.\"; exit 1; }; "
      "/bin/sh \"$d/root.sh\"";
  // The first word after the sh -c text becomes $0, so Brand::id fills that place and the script
  // path and hash land in $1 and $2. The exit status is saved before rm, which would replace $?.
  return "#!/bin/sh\necho " + shellQuote(header) + "\necho\nsudo /bin/sh -c " +
         shellQuote(kCheckedRun) + " " + std::string(Brand::id) + " " + shellQuote(rootScript) +
         " " + std::string(rootScriptHash) + "\nstatus=$?\nrm -rf " + shellQuote(folder) +
         "\necho\nif [ $status -eq 0 ]; then echo \"Done. You can close this window.\"; else echo "
         "\"Stopped; see above.\"; fi";
}

std::string joinedList(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  if (items.size() == 1) return items[0];
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) out += items[i] + ", ";
  return out + "and " + items.back();
}

// --- SudoSetup ---------------------------------------------------------------

SudoSetup::SudoSetup(AppModel& model, MainLoop& loop, SudoSystem& system, CodeSigner& signer,
                     SudoPaths paths, std::string userName, std::string temporaryDirectory,
                     std::string appVersion)
    : model_(model),
      loop_(loop),
      system_(system),
      signer_(signer),
      paths_(std::move(paths)),
      userName_(std::move(userName)),
      temp_(std::move(temporaryDirectory)),
      appVersion_(std::move(appVersion)) {
  model_.onRefresh = [this] { refresh(); };
  refresh();
}

SudoSetup::~SudoSetup() {
  alive_.reset();
  model_.onRefresh = nullptr;
}

std::vector<MacDevice> SudoSetup::confirmedDevices() const {
  std::vector<MacDevice> out;
  const auto& trusted = model_.trustedDeviceIds();
  for (const MacDevice& d : model_.devices()) {
    // Without a trusted list every device counts as confirmed; an empty list confirms none.
    if (!trusted || trusted->contains(d.id)) out.push_back(d);
  }
  return out;
}

void SudoSetup::refresh() {
  std::optional<Time> date = system_.modificationDate(paths_.installedChecker);
  // The checker is run only when its date changes, not on each refresh. dateRead_ makes the first
  // call count as a change even when the file is missing.
  if (!dateRead_ || date != date_) {
    dateRead_ = true;
    date_ = date;
    if (!date) {
      version_.reset();
    } else if (!readingVersion_) {
      // A read already under way is left to finish; readVersion() compares dates at its end and
      // starts again if needed.
      spawn(loop_, readVersion(alive_));
    }
  }
  recompute();
}

void SudoSetup::recompute() {
  SudoApprovals next =
      computeSudoApprovals(system_.readFile(paths_.pamFile), system_.readFile(paths_.approversFile),
                           confirmedDevices(), version_, appVersion_);
  if (next != state_) state_ = std::move(next);
}

Task<void> SudoSetup::readVersion(std::weak_ptr<int> alive) {
  // Started from a spawn: the setup may be gone before the first step.
  if (alive.expired()) co_return;
  readingVersion_ = true;
  std::optional<Time> readFor = date_;
  SudoSystem::Ran ran;
  const std::string checker = paths_.installedChecker;
  std::function<void()> work = [this, &ran, &checker] {
    ran = system_.run(checker, {"version"}, kVersionTimeout);
  };
  co_await loop_.runBlocking(std::move(work));
  if (alive.expired()) co_return;
  readingVersion_ = false;
  if (!ran.startError && ran.exitStatus == 0) {
    version_ = std::string(trimSpace(ran.out));
  } else {
    version_.reset();
  }
  // The file changed again while it ran: read it once more.
  if (date_ != readFor && date_) {
    spawn(loop_, readVersion(alive_));
  }
  recompute();
}

bool SudoSetup::hasHelperPrograms() { return system_.isExecutable(paths_.helper(kHelperNames[0])); }

// No value means done, handed to Terminal, or that this object went away during a wait; text is
// the error, and empty text a cancelled prompt. Turning off asks through osascript. Turning on
// does so only if the exact PAM line is there already, and otherwise goes to Terminal.
Task<std::optional<std::string>> SudoSetup::setSudoApprovals(bool on) {
  const std::string name(Brand::name);
  const std::string needs = name + " needs an administrator's password ";
  const std::weak_ptr<int> alive = alive_;
  if (!on) {
    std::optional<std::string> message =
        co_await runAsAdministrator(paths_.installedChecker + " disable-sudo",
                                    needs + "to stop sudo from waiting for your iPhone" + ".");
    if (alive.expired()) co_return std::nullopt;
    co_return finish(std::move(message), false);
  }
  const bool exactLine = [&] {
    std::optional<std::string> text = system_.readFile(paths_.pamFile);
    return text && sudoLocalHasLine(*text, paths_);
  }();
  std::optional<std::string> team = signer_.ownTeamIdentifier();
  if (!team) co_return "This copy of " + name + " isn't signed, so it can't set up sudo.";
  std::optional<std::map<std::string, std::string>> hashes = signer_.helperCodeHashes();
  if (!hashes) co_return name + "'s files were changed. Download it again.";
  Result<Approvers> list = co_await model_.approversList();
  if (alive.expired()) co_return std::nullopt;
  if (!list) co_return list.error().message();
  std::string json = list->toJSON();
  if (json.empty()) co_return "Couldn't list the paired iPhones.";

  SetupScriptInput in{.paths = paths_,
                      .teamIdentifier = *team,
                      .codeHashes = std::move(*hashes),
                      .approversJSON = std::move(json),
                      .userName = userName_,
                      .ask = !exactLine};
  std::string script = setupScript(in);
  if (exactLine) {
    std::vector<std::string> phones;
    for (const Approver& a : list->devices) {
      phones.push_back(a.name + " (key " + keyFingerprint(a.publicKey) + ")");
    }
    std::optional<std::string> message = co_await runAsAdministrator(
        std::move(script), needs + "to let sudo wait for " + joinedList(phones) + ".");
    if (alive.expired()) co_return std::nullopt;
    co_return finish(std::move(message), true);
  }
  // The script carries --ask on this route and puts its questions to the user in the Terminal
  // window. No value here means only that Terminal was asked to open it, not that approvals are
  // on.
  co_return openInTerminal(
      script,
      name +
          " turns on sudo approvals. sudo asks for your Mac password, then which iPhones to "
          "trust.",
      "Finish turning on sudo approvals in Terminal");
}

std::optional<std::string> SudoSetup::removeSudoLineInTerminal() {
  const std::string name(Brand::name);
  return openInTerminal(paths_.installedChecker + " disable-sudo",
                        name + " takes its line out of " + "/etc/pam.d/sudo_local" +
                            ". sudo asks for your Mac password.",
                        "Finish removing the line in Terminal");
}

Task<std::optional<std::string>> SudoSetup::runAsAdministrator(std::string script,
                                                               std::string prompt) {
  SudoSystem::Ran ran;
  // The lambda borrows ran, script and prompt from the coroutine frame, which lasts through the
  // wait; the strings are taken by value so that the frame owns them.
  std::function<void()> work = [&] {
    ran = system_.run(std::string(kOsascript), osascriptArguments(script, prompt),
                      kAdministratorTimeout);
  };
  co_await loop_.runBlocking(std::move(work));
  if (ran.startError) co_return *ran.startError;
  if (ran.exitStatus == 0) co_return std::nullopt;
  co_return cleanOsascriptError(ran.err);
}

std::optional<std::string> SudoSetup::finish(std::optional<std::string> message, bool on) {
  // Comes before the look at state_ below, which should reflect the files as the change left them.
  model_.refresh();
  if (message && !message->empty()) {
    model_.appendLog("Couldn't change sudo approvals: " + *message, true);
    return message;
  }
  // An empty message goes back unlogged: a cancelled prompt is neither an error nor a change.
  if (message) return message;
  model_.appendLog(on ? "sudo approvals are on" : "sudo approvals are off", false);
  if (state_.kind == SudoApprovals::Kind::kLineLeftOver) {
    model_.appendLog(
        "A line stays in /etc/pam.d/sudo_local until you remove it in Terminal; sudo asks for "
        "your password meanwhile.",
        false);
  }
  return std::nullopt;
}

std::optional<std::string> SudoSetup::openInTerminal(const std::string& script,
                                                     const std::string& header,
                                                     const std::string& logText) {
  std::string base = temp_;
  if (!base.empty() && !base.ends_with('/')) base += '/';
  const std::string folder = base + std::string(Brand::id) + "-" + randomUUID();
  const std::string rootScript = folder + "/root.sh";
  const std::string command = folder + "/" + std::string(Brand::name) + ".command";
  auto failed = [](const Error& e) {
    return "Couldn't prepare the Terminal command (" + e.message() + ").";
  };
  if (Status s = system_.createPrivateFolder(folder); !s) return failed(s.error());
  // 0600 is enough because sh reads this file as an argument; the .command file gets 0700 because
  // it is itself executed.
  if (Status s = system_.writeFile(rootScript, script, 0600); !s) return failed(s.error());
  // The hash is taken from the script in memory, not from the file, so a later change to root.sh
  // no longer matches it.
  if (Status s = system_.writeFile(
          command, terminalCommand(header, rootScript, sha256Hex(script), folder), 0700);
      !s) {
    return failed(s.error());
  }
  system_.openInTerminal(command);
  model_.appendLog(logText, false);
  return std::nullopt;
}

}  // namespace qm::mac
