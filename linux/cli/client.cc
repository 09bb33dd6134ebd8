/*
 * Carries out the short agent commands and builds the text of the status report. A command first
 * asks the running agent through callAgent. Where a command can also work alone, it goes on to
 * offlineAgent when the error is errAgentNotRunning, and hands back other errors unchanged. The
 * offline agent holds the state lock while the command uses it, so the stored state has one owner
 * at a time. For the report, the agent's statusInfo and the approvers file are read separately,
 * and formatStatus joins them.
 */
#include "linux/cli/client.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/brand.h"
#include "base/process.h"
#include "core/state.h"
#include "core/wait.h"
#include "linux/agent/control.h"
#include "linux/backends/screen_choice.h"

namespace qm {

namespace {

// Indexed by tm_mon, which counts from 0, so the order matters: 2 gives "Mar".
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// An approvers file larger than this is not a real one; the checker refuses
// the same size.
constexpr size_t kMaxApproversText = 1 << 20;

// localtime_r fills our own tm, where localtime would hand out a buffer shared by the whole
// process.
std::tm localTm(const Time& t) {
  std::tm tm{};
  time_t secs = static_cast<time_t>(t.unixSeconds());
  localtime_r(&secs, &tm);
  return tm;
}

// Pads hours and minutes: 5 gives "05", 12 gives "12".
std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string program() { return std::string(Brand::programName); }

// The checks run from worst to best, and the first that applies decides the text. With no keyring
// copy, each device without an encrypted copy is named: Ada sealed, Bob and Cy not, gives "NOT
// saved for Bob, Cy".
std::string passwordLine(const statusInfo& s) {
  if (!s.passwordSaved) return "NOT saved; run `quillmoor-agent set-password`";
  std::string missing;
  // While the keyring still holds the password, devices lacking a copy are not reported; `missing`
  // stays empty and the keyring text below is reached.
  if (!s.passwordInKeyring) {
    for (const deviceInfo& d : s.devices) {
      if (!d.passwordSealed) missing += (missing.empty() ? "" : ", ") + d.name;
    }
  }
  if (!missing.empty()) {
    return "NOT saved for " + missing + "; run `" + program() + " set-password`";
  }
  if (s.passwordInKeyring) {
    return "saved; also in the keyring until every iPhone has unlocked once with its encrypted "
           "copy";
  }
  return "saved, encrypted to each iPhone";
}

// Mentions the encrypted copy only when this computer needs a password at all, and adds the "not
// unlocked" note until the device has opened its copy.
std::string useText(const statusInfo& s, const deviceInfo& d) {
  std::string text = d.lastUsedAt ? "last used " + localDayTime(*d.lastUsedAt) : "never used";
  if (s.passwordNeeded && d.passwordSealed) {
    text += ", password encrypted to it";
    if (!d.openedSealed) text += " (not unlocked with it yet)";
  }
  return text;
}

// Runs `stty <arg>` with the terminal as its standard input, in our own
// process group (stty changes the terminal, which only its foreground group
// may do); the outcome does not matter (a terminal stty cannot change is
// still read), and its output and complaints (a "terminal" that is a file)
// go nowhere.
void stty(int tty, const char* arg) {
  auto pid = spawnProcess("stty", {arg}, {.in = tty, .group = SpawnOptions::Group::caller});
  // Waiting puts the new setting in force before we return; EchoOff's constructor needs that ahead
  // of the first read.
  if (pid) (void)waitForExit(*pid);
}

// Switches echo back on however readPassword returns.
class EchoOff {
 public:
  explicit EchoOff(int tty) : tty_(tty) { stty(tty_, "-echo"); }
  ~EchoOff() { stty(tty_, "echo"); }
  // Not copyable: a copy going away would switch echo on while the password is still being typed.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  // Borrowed from readPassword, whose descriptor outlives this object; the destructor still needs
  // it open.
  int tty_;
};

}  // namespace

std::string localDate(const Time& t) {
  std::tm tm = localTm(t);
  // tm_year counts from 1900, so 126 is printed as 2026. The day is not padded.
  return std::to_string(tm.tm_mday) + " " + kMonths[tm.tm_mon] + " " +
         std::to_string(tm.tm_year + 1900);
}

std::string localDayTime(const Time& t) {
  std::tm tm = localTm(t);
  return std::to_string(tm.tm_mday) + " " + kMonths[tm.tm_mon] + " " + twoDigits(tm.tm_hour) + ":" +
         twoDigits(tm.tm_min);
}

std::optional<std::string> readApproversText(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // The size is checked after each block, so the text ends at most one buffer (8192 bytes) above
    // the limit. Returning the oversized text, not nullopt, lets sudoApprovalStatus report an
    // unreadable file instead of a missing setup.
    text.append(buf, static_cast<size_t>(n));
    // Too big to be ours: it will not parse either way.
    if (text.size() > kMaxApproversText) return text;
  }
  return text;
}

std::string sudoApprovalStatus(const std::optional<std::string>& approversText,
                               const std::vector<deviceInfo>& devices) {
  if (!approversText) {
    return "asks for your password (`sudo quillmoor-agent enable-sudo` lets your iPhone approve "
           "it)";
  }
  // An oversized text becomes an error without being parsed, and so shares the "unreadable" answer
  // with text that fails to parse.
  auto approvers = approversText->size() > kMaxApproversText
                       ? Result<Approvers>(Error::make("too large"))
                       : Approvers::fromJSON(*approversText);
  if (!approvers) {
    return "approvers.json is unreadable; run `sudo quillmoor-agent enable-sudo` again";
  }
  // Stops at the first paired device the file doesn't list, so one name is shown even if several
  // are absent. With no devices the loop does nothing and the last line is used.
  for (const deviceInfo& d : devices) {
    if (approvers->find(d.id) == nullptr) {
      return d.name + " can't approve yet; run `sudo " + program() + " enable-sudo` again";
    }
  }
  // Counts the file's entries, not the paired devices: one paired iPhone and two entries give "2
  // approver(s)".
  return "waits for your iPhone first (" + std::to_string(approvers->devices.size()) +
         " approver(s))";
}

// Labels are padded so that values start in column 15. A lock error takes precedence over
// `locked`, whatever that says.
std::string formatStatus(const statusInfo& s, std::string_view sudoLine) {
  std::string out = "Computer:     " + s.machineName + " (" + s.machineId + ")\n";
  out += "Relay:        " + s.relay + ", " + s.relayStatus + "\n";
  if (!s.lockError.empty()) {
    out += "Lock screen:  " + s.screen + ", error: " + s.lockError + "\n";
  } else if (!s.locked.has_value()) {
    // The agent always sends one of the two; an answer without either says
    // nothing about the screen, so neither is claimed.
    out += "Lock screen:  " + s.screen + ", state unknown\n";
  } else if (*s.locked) {
    out += "Lock screen:  " + s.screen + ", locked\n";
  } else {
    out += "Lock screen:  " + s.screen + ", unlocked\n";
  }
  if (s.passwordNeeded) out += "Password:     " + passwordLine(s) + "\n";
  if (s.devices.empty()) out += "iPhones:      none paired; run `quillmoor-agent pair`\n";
  for (size_t i = 0; i < s.devices.size(); ++i) {
    const deviceInfo& d = s.devices[i];
    // Both prefixes are 13 characters plus the space, so further devices line up under the first
    // one's name.
    out += std::string(i == 0 ? "iPhones:     " : "             ") + " " + d.name + " (key " +
           d.key + ", paired " + localDate(d.pairedAt) + ", " + useText(s, d) + ")\n";
  }
  out += "sudo:         " + std::string(sudoLine) + "\n";
  if (s.approvalWait > 0) {
    out += "Wait:         " + describeApprovalWait(s.approvalWait) + " (`" + program() +
           " set-wait` changes it)\n";
  }
  return out;
}

// The lock comes first, so no other holder can change the state between loading it and using it.
// Every early return destroys `offline`, and with it releases the lock.
Result<std::unique_ptr<OfflineAgent>> offlineAgent(const ClientOptions& options) {
  auto offline = std::make_unique<OfflineAgent>();
  auto lock = lockState();
  if (!lock) {
    // Callers come here after callAgent found nobody; a held lock shows that an agent exists all
    // the same, hence the different message.
    if (lock.error().is(errStateLocked)) {
      return Error::withCause(
          "the agent is running but didn't answer; try again, or restart it with `systemctl "
          "--user restart " +
              program() + "`",
          lock.error());
    }
    return lock.error();
  }
  offline->lock = std::move(*lock);
  FileSystem& fs =
      options.agentOptions.fs != nullptr ? *options.agentOptions.fs : RealFileSystem::instance();
  auto state = loadState(fs);
  if (!state) {
    return Error::withCause("reading " + statePath() + ": " + state.error().message(),
                            state.error());
  }
  // Backends given in the options are borrowed and must outlive the result; those made here are
  // owned by it.
  Screen* screen = options.screen;
  if (screen == nullptr) {
    auto choice = chooseScreen(systemScreenProbe());
    if (!choice) return choice.error();
    offline->ownedScreen = std::move(choice->screen);
    screen = offline->ownedScreen.get();
  }
  PasswordStore* passwords = options.passwords;
  if (passwords == nullptr) {
    offline->ownedPasswords = std::make_unique<KeyringPasswords>();
    passwords = offline->ownedPasswords.get();
  }
  offline->agent =
      std::make_unique<Agent>(std::move(*state), *screen, *passwords, options.agentOptions);
  return offline;
}

Result<SecretString> readPassword(const ClientOptions& options, std::string_view prompt) {
  // O_NOCTTY keeps the opened terminal from becoming this process's controlling terminal.
  UniqueFd tty(::open(options.tty.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!tty) return Error::make("no terminal; use --stdin");
  *options.err << prompt << std::flush;
  SecretString line;
  // Keeps a failure until the loop is over, so the line break is printed and echo restored first.
  // The name hides the system call, which is why that is written ::read.
  Status read = ok();
  {
    EchoOff echoOff(tty.get());
    for (;;) {
      // One byte at a time, so that input after the newline is left for the next reader.
      char c = 0;
      ssize_t n = ::read(tty.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read = Error::make("reading the password: " + std::string(std::strerror(errno)));
        break;
      }
      if (n == 0) {
        read = Error::make("end of input before the end of the line");
        break;
      }
      line.mutableStr().push_back(c);
      if (c == '\n') break;
    }
    *options.err << "\n" << std::flush;
    std::string& s = line.mutableStr();
    // Each dropped character is overwritten before pop_back, which would otherwise leave it in the
    // buffer. "ab\r\n" becomes "ab"; a bare Enter gives an empty password, which the caller
    // judges.
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) {
      s.back() = '\0';
      s.pop_back();
    }
  }
  if (!read) return read.error();
  return line;
}

Status savePassword(const ClientOptions& options, const SecretString& password) {
  std::string message;
  auto answer = callAgent("set-password", password.str());
  if (answer) {
    message = answer->message;
  } else if (answer.error().is(errAgentNotRunning)) {
    auto offline = offlineAgent(options);
    if (!offline) return offline.error();
    auto saved = (*offline)->agent->setPassword(password);
    if (!saved) return saved.error();
    message = *saved;
  } else {
    // A running agent's refusal, such as a wrong password, ends here; trying offline would bypass
    // that answer.
    return answer.error();
  }
  *options.out << message
               << " Quillmoor types it on the lock screen after you approve on your iPhone.\n"
               << std::flush;
  return ok();
}

Status askPasswordFor(const ClientOptions& options, std::string_view deviceName) {
  auto password = readPassword(options, "Type the login password for " + options.user() +
                                            " once, so " + std::string(deviceName) +
                                            " can unlock this computer (Enter to skip): ");
  // A failed read counts as skipping, like an empty line, but a failure to save a typed password
  // is returned.
  if (password && !password->empty()) return savePassword(options, *password);
  *options.out << "Skipped. Run `" << program()
               << " set-password` later, or unlock once from an iPhone that already can.\n"
               << std::flush;
  return ok();
}

Status cmdStatus(const ClientOptions& options) {
  auto answer = callAgent("status");
  if (!answer) return answer.error();
  statusInfo status = answer->status.value_or(statusInfo{});
  // This process reads the approvers file itself; the agent supplies only the devices to compare
  // it with.
  std::string sudo = sudoApprovalStatus(readApproversText(options.approversPath), status.devices);
  *options.out << formatStatus(status, sudo) << std::flush;
  return ok();
}

// Prints nothing on success, and has no offline path.
Status cmdUnpair(const ClientOptions&, const std::string& nameOrId) {
  auto answer = callAgent("unpair", nameOrId);
  if (!answer) return answer.error();
  return ok();
}

Status cmdSetPassword(const ClientOptions& options, bool fromStdin) {
  SecretString password;
  if (fromStdin) {
    std::string& s = password.mutableStr();
    s.assign(std::istreambuf_iterator<char>(*options.in), std::istreambuf_iterator<char>());
    if (options.in->bad()) return Error::make("reading standard input failed");
    // Drops one "\n" and nothing else, unlike readPassword: "two\n\n" keeps its first newline, and
    // a "\r" stays part of the password.
    if (!s.empty() && s.back() == '\n') {
      s.back() = '\0';
      s.pop_back();
    }
  } else {
    auto typed = readPassword(options, "Login password for " + options.user() + ": ");
    if (!typed) return typed.error();
    password = std::move(*typed);
  }
  if (password.empty()) return Error::make("empty password");
  return savePassword(options, password);
}

Status cmdForgetPassword(const ClientOptions& options) {
  auto answer = callAgent("forget-password");
  if (answer) return ok();
  // Only a missing agent leads to the offline path.
  if (!answer.error().is(errAgentNotRunning)) return answer.error();
  auto offline = offlineAgent(options);
  if (!offline) return offline.error();
  return (*offline)->agent->forgetPassword();
}

Status cmdSetWait(const ClientOptions& options, const std::string& wait) {
  std::string message;
  auto answer = callAgent("set-wait", wait);
  if (answer) {
    message = answer->message;
  } else if (answer.error().is(errAgentNotRunning)) {
    // The running agent parses the text itself; offline it is parsed here, before the lock is
    // taken, so a bad value such as "2m" fails without touching the state.
    auto seconds = parseApprovalWait(wait);
    if (!seconds) return seconds.error();
    auto offline = offlineAgent(options);
    if (!offline) return offline.error();
    if (Status s = (*offline)->agent->setApprovalWait(*seconds); !s) return s.error();
    message = "sudo and polkit now wait " + describeApprovalWait(*seconds) + " for your iPhone.";
  } else {
    return answer.error();
  }
  *options.out << message << "\n" << std::flush;
  return ok();
}

}  // namespace qm
