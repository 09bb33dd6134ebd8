// What the checker shows on the phone for an authentication request, and the
// refusals for what it cannot show truthfully: sudo's options, the title and
// detail with invisible characters made visible, and the proof that the
// program sudo will run can be changed by root alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// A process's environment, by name; a later duplicate name replaces an
// earlier one.
using Environment = std::map<std::string, std::string>;

// The title has more than kTitleLimit characters; the user types the
// password instead.
extern const Error errTitleTooLong;
// The request comes from a program the checker does not recognise as sudo.
extern const Error errUnknownCommand;

// Longest title shown whole, and the length the detail is cut to, both in
// characters (code points).
inline constexpr size_t kTitleLimit = 300;
inline constexpr size_t kDetailLimit = 80;
// Symbolic links followed while checking one program path.
inline constexpr int kMaxLinks = 40;

// How sudo was invoked, as far as it matters for what it will run.
struct SudoInvocation {
  bool nonInteractive = false;  // -n, -S, --non-interactive, --stdin
  bool shell = false;           // -s, --shell
  bool login = false;           // -i, --login
  bool edit = false;            // -e, --edit, or run as sudoedit
  bool preserveEnv = false;     // -E, or --preserve-env without a list
  // False when an option is one sudo does not know, or a long option is
  // the prefix of more than one of sudo's: what sudo makes of the line then
  // cannot be told, and the request is not described.
  bool understood = true;
  // The program and its arguments, after sudo's options and any leading
  // NAME=value assignments; possibly empty.
  std::vector<std::string> command;

  friend bool operator==(const SudoInvocation&, const SudoInvocation&) = default;
};

// Parses sudo's argument list (args[0] is the program itself) the way sudo
// reads it: long options by any unambiguous prefix of their names, short
// options in clusters, options ending at the first word that is not one.
// Never fails; an option it cannot place clears `understood`.
SudoInvocation parseSudo(const std::vector<std::string>& args);

// The title and detail shown on the phone.
struct RequestDescription {
  std::string title;
  std::string detail;
};

// Describes a request of the PAM `service` for `user` on `terminal` (with or
// without "/dev/"), made by a process with the argument list `args`. For sudo
// services the title is the command line with every argument that could
// mislead quoted; errUnknownCommand when the arguments are not sudo's, and
// errTitleTooLong when the title would not fit whole. Both texts are single
// lines.
Result<RequestDescription> describeRequest(std::string_view service, std::string_view user,
                                           std::string_view terminal,
                                           const std::vector<std::string>& args);

// True for a file owned by root or by `self` (the effective user when the
// checker runs; tests pass their own uid).
bool ownedByRoot(const struct stat& st, uid_t self = geteuid());
// True when the group or others may write it and the sticky bit is not set.
bool writableByOthers(const struct stat& st);

// Checks that the program sudo will run, as parsed from `args`, can be changed
// by root (or `self`) alone. `env` is the requesting process's environment, or
// nullopt when it could not be read. The error is a sentence fragment for the
// user, to which the caller adds "; type your password.".
Status checkSudoProgram(const std::vector<std::string>& args, const std::optional<Environment>& env,
                        uid_t self = geteuid());

// The path of the program `name` as the requesting process would find it:
// a name with "/" must be absolute and is returned unchanged; otherwise the
// first executable regular file in the directories of env's PATH. An empty or
// relative PATH directory met before the program is an error, since what it
// names depends on the working directory.
Result<std::string> lookPath(std::string_view name, const std::optional<Environment>& env);

// Succeeds when `path` is absolute and every folder and symbolic link that
// resolving it passes through, and the regular file it ends at, belong to
// root or `self` and cannot be written by anybody else; at most kMaxLinks
// links are followed. Checks the file system's own state at the time of the
// call, without following a link before examining it.
Status checkProgram(std::string_view path, uid_t self = geteuid());

// True for a character that must not appear unquoted in a title: controls,
// the space, quotes and backslash, white space, characters that are not
// graphic, characters that look blank (unicode::looksBlank), U+FFFD, and
// right-to-left characters, which the screen would reorder. An argument or
// terminal name with one, or one that begins with a mark, is shown as
// quote() of it.
bool needsQuotes(char32_t c);

// `text` as one line: every character below U+0020, U+007F, U+0085, U+2028,
// U+2029, U+FFFD and every bad byte becomes a space; longer than `limit`
// characters, it is cut to limit - 1 characters and "…". REQUIRES: limit > 0.
std::string oneLine(std::string_view text, size_t limit);

// The effective user's name, or "uid " and the number when the user database
// has none.
std::string currentUserName();

}  // namespace qm
