/*
 * Turns a password request into the text shown to the user, and decides whether the program sudo
 * is about to run could be altered by someone else. Both halves read the sudo command line through
 * parseSudo(): describeRequest() builds a title from the arguments, and checkSudoProgram() finds
 * the program with lookPath() and has checkProgram() walk its path. describeRequest() refuses a
 * command line that wasn't understood, but checkSudoProgram() doesn't look at that flag, so its
 * answer means something only for arguments the former accepted. When something can't be
 * determined, the usual result is an error, not a guess.
 */
#include "linux/checker/describe.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/text.h"
#include "base/unicode.h"
#include "base/user.h"

namespace qm {

const Error errTitleTooLong =
    Error::make("the command is too long to show on your iPhone in full; type your password.");
const Error errUnknownCommand =
    Error::make("couldn't tell which command this is; type your password.");

namespace {

using unicode::decodeRune;

// The last element of a slash-separated path, ignoring trailing slashes.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above leaves one character, so "/" and "//" both end here; the search below would
  // give them an empty name.
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What an option of sudo does to what it runs, as far as the checker cares.
enum class SudoEffect { kNone, kPreserveEnv, kNonInteractive, kEdit, kLogin, kShell };

// sudo's long options. sudo takes any unambiguous prefix of one of these
// names ("--gr" for "--group", "--preserve-e" for "--preserve-env"); a name
// that is exactly an option's wins over longer names it begins ("--login").
struct SudoLongOption {
  std::string_view name;
  // Decides how parseSudo() steps on: a required value without "=" uses up the next argument, an
  // optional one is read only after "=", and "=" on an option without a value makes the command
  // line not understood.
  enum Value { kNoValue, kRequired, kOptional } value;
  SudoEffect effect;
};
// Keep an option ahead of the longer names it begins, as alphabetical order does: findLongOption()
// gives up at the second partial match and might not reach an exact one further down.
constexpr SudoLongOption kSudoLongOptions[] = {
    {"askpass", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"auth-type", SudoLongOption::kRequired, SudoEffect::kNone},
    {"background", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"bell", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"chdir", SudoLongOption::kRequired, SudoEffect::kNone},
    {"chroot", SudoLongOption::kRequired, SudoEffect::kNone},
    {"close-from", SudoLongOption::kRequired, SudoEffect::kNone},
    {"command-timeout", SudoLongOption::kRequired, SudoEffect::kNone},
    {"edit", SudoLongOption::kNoValue, SudoEffect::kEdit},
    {"group", SudoLongOption::kRequired, SudoEffect::kNone},
    {"help", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"host", SudoLongOption::kRequired, SudoEffect::kNone},
    {"list", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"login", SudoLongOption::kNoValue, SudoEffect::kLogin},
    {"login-class", SudoLongOption::kRequired, SudoEffect::kNone},
    {"no-update", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"non-interactive", SudoLongOption::kNoValue, SudoEffect::kNonInteractive},
    {"other-user", SudoLongOption::kRequired, SudoEffect::kNone},
    // Only without a list ("--preserve-env=PATH" keeps just the names given).
    {"preserve-env", SudoLongOption::kOptional, SudoEffect::kPreserveEnv},
    {"preserve-groups", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"prompt", SudoLongOption::kRequired, SudoEffect::kNone},
    {"remove-timestamp", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"reset-timestamp", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"role", SudoLongOption::kRequired, SudoEffect::kNone},
    {"set-home", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"shell", SudoLongOption::kNoValue, SudoEffect::kShell},
    {"stdin", SudoLongOption::kNoValue, SudoEffect::kNonInteractive},
    {"type", SudoLongOption::kRequired, SudoEffect::kNone},
    {"user", SudoLongOption::kRequired, SudoEffect::kNone},
    {"validate", SudoLongOption::kNoValue, SudoEffect::kNone},
    {"version", SudoLongOption::kNoValue, SudoEffect::kNone},
};

// The long option `name` (without its dashes) stands for, or nullptr when
// it is unknown or the prefix of more than one option.
const SudoLongOption* findLongOption(std::string_view name) {
  const SudoLongOption* found = nullptr;
  for (const SudoLongOption& o : kSudoLongOptions) {
    if (!o.name.starts_with(name)) continue;
    if (o.name == name) return &o;
    // "preserve" begins both "preserve-env" and "preserve-groups" and ends here, while "gr" begins
    // only "group" and is returned after the loop.
    if (found != nullptr) return nullptr;
    found = &o;
  }
  return found;
}

// sudo's short option letters that take a value: the rest of the argument,
// or the next argument when the letter ends it.
bool shortTakesValue(char c) {
  // A letter belongs in this list or in shortIsFlag()'s, not both; one found in neither makes the
  // command line not understood.
  return std::string_view("aCcDghpRrTtUu").find(c) != std::string_view::npos;
}

bool shortIsFlag(char c) {
  return std::string_view("AbBEeHiKklNnPSsVv").find(c) != std::string_view::npos;
}

// Effects only set flags and never clear them, so the order and repetition of options make no
// difference.
void apply(SudoEffect effect, SudoInvocation& inv) {
  switch (effect) {
    case SudoEffect::kNone:
      break;
    case SudoEffect::kPreserveEnv:
      inv.preserveEnv = true;
      break;
    case SudoEffect::kNonInteractive:
      inv.nonInteractive = true;
      break;
    case SudoEffect::kEdit:
      inv.edit = true;
      break;
    case SudoEffect::kLogin:
      inv.login = true;
      break;
    case SudoEffect::kShell:
      inv.shell = true;
      break;
  }
}

// Has to agree with the effects in kSudoLongOptions, so that "-n" and "--non-interactive" are
// treated alike.
SudoEffect shortEffect(char c) {
  switch (c) {
    case 'E':
      return SudoEffect::kPreserveEnv;
    case 'S':
    case 'n':
      return SudoEffect::kNonInteractive;
    case 'e':
      return SudoEffect::kEdit;
    case 'i':
      return SudoEffect::kLogin;
    case 's':
      return SudoEffect::kShell;
    default:
      return SudoEffect::kNone;
  }
}

// Empty pieces are kept: "/usr/bin" split at "/" gives "", "usr", "bin", and an empty string gives
// one empty piece. lookPath() depends on this to notice an empty PATH entry.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// `word` as it is when nothing in it could mislead, else quote() of it:
// empty, not UTF-8, a character for which needsQuotes holds, or a mark
// first (it would join the space before it).
std::string shownAsWord(std::string_view word) {
  // The order matters: the first character is decoded only once the word is known to be non-empty,
  // valid UTF-8.
  bool plain =
      !word.empty() && unicode::validUTF8(word) && !unicode::isMark(decodeRune(word, 0).rune);
  for (size_t p = 0; plain && p < word.size();) {
    auto d = decodeRune(word, p);
    if (needsQuotes(d.rune)) plain = false;
    p += d.width;
  }
  return plain ? std::string(word) : quote(word);
}

Error cantTellProgram(std::string_view name) {
  return Error::make("couldn't tell which program " + std::string(name) + " is");
}

}  // namespace

// Steps over options, their values and environment words; what remains is the command. In "sudo -u
// bob -E A=1 ls -l", "-u" uses up "bob", "-E" sets preserveEnv, "A=1" is skipped and the command
// is "ls -l". An unknown option clears `understood` but parsing goes on, so the other fields are
// then a guess.
SudoInvocation parseSudo(const std::vector<std::string>& args) {
  constexpr size_t npos = std::string_view::npos;
  SudoInvocation inv;
  if (args.empty()) return inv;
  if (baseName(args[0]) == "sudoedit") inv.edit = true;

  size_t i = 1;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.starts_with("--")) {
      size_t eq = a.find('=');
      // For "--user=bob" the "=" is at 6, so four characters from position 2 give "user".
      const SudoLongOption* option = findLongOption(a.substr(2, eq == npos ? npos : eq - 2));
      if (option == nullptr || (eq != npos && option->value == SudoLongOption::kNoValue)) {
        inv.understood = false;
        continue;
      }
      if (option->effect != SudoEffect::kPreserveEnv || eq == npos) apply(option->effect, inv);
      // "--user bob" skips "bob" as the value, but "--preserve-env ls" leaves "ls" to be the
      // command.
      if (eq == npos && option->value == SudoLongOption::kRequired) ++i;
      continue;
    }
    if (!a.starts_with("-") || a == "-") break;
    for (size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (!shortTakesValue(c) && !shortIsFlag(c)) inv.understood = false;
      apply(shortEffect(c), inv);
      // The value ends the group of letters. In "-ubob" the rest is the value and must not be read
      // as options; in "-nu" the "u" comes last, so the next argument is skipped.
      if (shortTakesValue(c)) {
        if (j == a.size() - 1) ++i;
        break;
      }
    }
  }
  // Leading NAME=value words set the command's environment; "=x" is a word.
  while (i < args.size()) {
    size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) break;
    ++i;
  }
  // `i` can be beyond the end when the last option lacks its value: "sudo -u" leaves it at 3 with
  // two arguments. The test keeps begin() + i from being formed then.
  if (i < args.size()) inv.command.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return inv;
}

Result<RequestDescription> describeRequest(std::string_view service, std::string_view user,
                                           std::string_view terminal,
                                           const std::vector<std::string>& args) {
  std::string title;
  // A prefix test, so that a service such as "sudo-i" is described from its arguments too.
  if (service.starts_with("sudo")) {
    if (args.empty()) return errUnknownCommand;
    std::string_view program = baseName(args[0]);
    if (program == "sudo" || program == "sudo-rs") {
      title = "sudo";
    } else if (program == "sudoedit") {
      title = "sudoedit";
    } else {
      return errUnknownCommand;
    }
    // Checking a program other than the one sudo runs would be worse than
    // asking nothing.
    if (!parseSudo(args).understood) return errUnknownCommand;
    // Words are quoted one at a time, so the single argument "a b" can't be mistaken for two
    // arguments.
    for (size_t i = 1; i < args.size(); ++i) {
      title += ' ';
      title += shownAsWord(args[i]);
    }
  } else if (service == "polkit-1") {
    title = "Password dialog (check your screen for what it's for)";
  } else if (!service.empty()) {
    title = std::string(service) + " password prompt";
  } else {
    title = "Password prompt";
  }

  std::string detail(user);
  if (terminal.starts_with("/dev/")) terminal.remove_prefix(5);
  // User "root" on "/dev/pts/3" gives "root on pts/3"; without a terminal the detail is the user
  // alone.
  if (!terminal.empty()) {
    detail += " on ";
    detail += shownAsWord(terminal);
  }

  // A title over the limit is refused before oneLine() could shorten it, so no part of a command
  // is silently dropped. The detail may be cut.
  if (unicode::runeCount(title) > kTitleLimit) return errTitleTooLong;
  return RequestDescription{oneLine(title, kTitleLimit), oneLine(detail, kDetailLimit)};
}

// Wider than its name: an entry owned by `self` passes as well, so the uid handed in decides what
// checkProgram() accepts.
bool ownedByRoot(const struct stat& st, uid_t self) { return st.st_uid == 0 || st.st_uid == self; }

// In a sticky folder, users can't ordinarily rename or remove entries owned by others, so mode
// 1777 counts as not writable here while 0775 does. This reasoning holds for folders only.
bool writableByOthers(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// The order of the cases decides the answer: -E is refused before login and shell are considered,
// so "sudo -E -i" fails, while an edit passes before either. Edit and login return without
// examining a program.
Status checkSudoProgram(const std::vector<std::string>& args, const std::optional<Environment>& env,
                        uid_t self) {
  SudoInvocation inv = parseSudo(args);
  if (inv.edit) return ok();
  if (inv.preserveEnv) {
    return Error::make(
        "sudo -E passes your whole environment on, which can change what the command does");
  }
  if (inv.login) return ok();
  // With -s the command is handed to the shell, so the shell is the program to examine. An unset
  // or empty SHELL names none, and the request passes.
  if (inv.shell) {
    if (!env) return Error::make("couldn't tell which shell sudo -s runs");
    auto it = env->find("SHELL");
    if (it != env->end() && !it->second.empty()) return checkProgram(it->second, self);
    return ok();
  }
  if (!inv.command.empty()) {
    Result<std::string> path = lookPath(inv.command[0], env);
    if (!path) return path.error();
    return checkProgram(*path, self);
  }
  // No command was given, as in "sudo -v".
  return ok();
}

// Gives an absolute path without resolving links; checkProgram() does that. A relative name with a
// slash is refused because the folder it starts from isn't known here.
Result<std::string> lookPath(std::string_view name, const std::optional<Environment>& env) {
  if (name.find('/') != std::string_view::npos) {
    if (name.starts_with("/")) return std::string(name);
    return cantTellProgram(name);
  }
  if (!env) return cantTellProgram(name);
  auto it = env->find("PATH");
  if (it == env->end()) return cantTellProgram(name);
  if (it->second.empty()) return Error::make("couldn't find " + std::string(name));
  for (const std::string& dir : split(it->second, ':')) {
    // An empty or relative entry stops the search, since a match there would depend on the working
    // folder. With PATH "/usr/bin:.:/bin", a program in /usr/bin is still found, but one only in
    // /bin gives this error.
    if (!dir.starts_with("/")) {
      return Error::make("couldn't tell which program " + std::string(name) + " is (PATH has " +
                         escapeQuoted(dir) + ")");
    }
    std::string candidate = dir;
    if (!candidate.ends_with("/")) candidate += '/';
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
      return candidate;
    }
  }
  return Error::make("couldn't find " + std::string(name));
}

// Succeeds only if the walk ends at a regular file and each folder, link and file on the way
// passes its tests. A failed lstat() or readlink() is refused the same way as a bad owner.
Status checkProgram(std::string_view path, uid_t self) {
  if (!path.starts_with("/")) return cantTellProgram(path);
  const Error unsafe = Error::make("sudo would run " + std::string(path) +
                                   ", which programs running as you can change");
  struct stat st;
  // The walk below tests only what lies under "/", so the root folder needs its own test.
  if (::lstat("/", &st) != 0 || !ownedByRoot(st, self) || writableByOthers(st)) return unsafe;

  // Components still to walk, the next one last.
  std::vector<std::string> todo = split(path, '/');
  std::reverse(todo.begin(), todo.end());
  // Always a real folder without links in it: links are replaced by their
  // targets before the walk goes on, so ".." can be taken lexically.
  std::string current = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    std::string next;
    if (name == "..") {
      // From "/usr/bin" the last slash is at 4, giving "/usr"; from "/usr" or "/" it is at 0,
      // giving "/", so ".." can't climb above the root.
      size_t slash = current.rfind('/');
      next = slash == 0 ? "/" : current.substr(0, slash);
    } else {
      next = current == "/" ? "/" + name : current + "/" + name;
    }
    if (::lstat(next.c_str(), &st) != 0 || !ownedByRoot(st, self)) return unsafe;

    // Links are followed before any test of write bits, because Linux reports them with mode 0777.
    // Their owner has already been tested.
    if (S_ISLNK(st.st_mode)) {
      // The spare byte reveals a cut: readlink() shortens silently, so a result that fills the
      // buffer may be incomplete. A link reporting size 0 gets one byte and is refused for any
      // target.
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      // A target that grew since lstat is refused rather than read in part.
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return unsafe;
      target.resize(static_cast<size_t>(n));
      if (++links > kMaxLinks) return unsafe;
      // A relative target starts from the folder holding the link, which `current` still names.
      if (target.starts_with("/")) current = "/";
      std::vector<std::string> parts = split(target, '/');
      todo.insert(todo.end(), parts.rbegin(), parts.rend());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (writableByOthers(st)) return unsafe;
      current = std::move(next);
      continue;
    }
    // The program itself. The sticky bit means nothing on a file, so any
    // write bit for the group or others is enough to refuse.
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unsafe;
    for (const std::string& rest : todo) {
      // A file can't have entries below it, so "/usr/bin/ls/x" is refused; empty pieces and "."
      // are let through.
      if (!rest.empty() && rest != ".") return unsafe;
    }
    return ok();
  }
  // The path ran out on a folder, as "/" or "/usr/bin" does.
  return unsafe;
}

// Quote marks and the backslash are included so that an unquoted word can't imitate a quoted one,
// and right-to-left characters because they can reorder the text around them.
bool needsQuotes(char32_t c) {
  return c <= 0x20 || c == '\'' || c == '"' || c == '\\' || unicode::isWhiteSpace(c) ||
         !unicode::isGraphic(c) || unicode::looksBlank(c) || c == unicode::kReplacement ||
         unicode::isRightToLeft(c);
}

std::string oneLine(std::string_view text, size_t limit) {
  // Zero would make limit - 1 below wrap around to a huge number.
  if (limit == 0) fatal("oneLine: limit must be positive");
  std::string out;
  out.reserve(text.size());
  size_t count = 0;
  size_t cut = 0;  // byte length of the first limit - 1 characters
  for (size_t i = 0; i < text.size();) {
    auto d = decodeRune(text, i);
    i += d.width;
    char32_t r = d.rune;
    if (r < 0x20 || r == 0x7F || r == 0x85 || r == 0x2028 || r == 0x2029 ||
        r == unicode::kReplacement) {
      r = ' ';
    }
    unicode::appendRune(out, r);
    if (++count == limit - 1) cut = out.size();
  }
  // With limit 5, "abcde" stays whole, while "abcdef" is cut after four characters and becomes
  // "abcd…", five in all. With limit 1, `cut` stays 0 and only the ellipsis is left.
  if (count > limit) {
    out.resize(cut);
    out += "\u2026";
  }
  return out;
}

// Uses the effective user, whose rights the process has; in a set-user-ID program that can differ
// from the user who started it.
std::string currentUserName() { return userNameOf(geteuid()); }

}  // namespace qm
