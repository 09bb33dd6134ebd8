// Whether a request comes from a remote login, told from what the user
// cannot change: the login session the kernel keeps the requesting process
// in (its control group and its audit session, both kept across setsid and
// a changed environment) and the record the session manager keeps for that
// session.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// Where the facts are read; tests point these at folders of their own.
struct SessionSources {
  // The kernel's process folders.
  std::string proc = "/proc";
  // The session manager's record of each login session, one file per
  // session named by its id.
  std::string sessions = "/run/systemd/sessions";
  // The session manager's record of each user, one file per uid, listing
  // the user's sessions.
  std::string users = "/run/systemd/users";
};

// Records are a few hundred bytes; a larger file is not one.
inline constexpr size_t kSessionRecordLimit = 64 * 1024;

// The ids of the login sessions `pid` belongs to, without duplicates: the
// session of its control group when that group is a session's own
// ("/user.slice/user-<uid>.slice/session-<id>.scope"; groups below a user's
// own service manager are the user's to name, so they count for nothing),
// then its audit session id when it has one. Ids are letters and digits;
// anything else is left out. Unreadable files give no ids.
std::vector<std::string> loginSessionsOf(pid_t pid, const SessionSources& sources);

// A session record: lines of NAME=value, with "#" comments and blank lines
// skipped. A line without "=" makes the record malformed.
Result<std::map<std::string, std::string>> parseSessionRecord(std::string_view text);

// True when a session record says its session is a remote login: REMOTE
// is "1", REMOTE_HOST names a host, or SERVICE is the PAM service of a
// remote-login server (sshd, dropbear, xrdp-sesman and the like).
bool recordSaysRemote(const std::map<std::string, std::string>& record);

// The verdict on where `pid`, run by `uid`, sits. True (remote, or in doubt)
// when:
//  - a record of one of its sessions says remote, or cannot be read or
//    parsed although it exists;
//  - none of its sessions has a record, or only the session of the user's
//    service manager (CLASS=manager), which runs what any login asks it
//    to, and one of the user's sessions is remote: its own origin cannot be
//    told apart from that one.
// False when no record of any kind exists: no session manager runs, and
// the other signals (the environment, the ancestry) decide alone.
bool inRemoteSession(pid_t pid, uid_t uid, const SessionSources& sources);

}  // namespace qm
