// The approvers file, the checker's only source of trust, and the checks
// that nobody but root can have changed it: the file and every folder above
// it must belong to root and be writable by nobody else.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "base/error.h"
#include "core/protocol.h"

namespace qm {

// Approvers files larger than this are refused unread.
inline constexpr size_t kMaxApproversSize = 1 << 20;

// Loads the approvers file at `path` after checkTree(path, owner), opening
// it without following a symbolic link and checking the opened file again
// (regular, owned by `owner`, not writable by others, at most
// kMaxApproversSize bytes). A file that does not parse gives
// "<path>: <parse error>"; one without machineId or without devices
// "<path> lists no iPhones".
// `owner` is the effective user when PAM runs the checker (root); tests
// pass their own.
Result<Approvers> loadApprovers(const std::string& path, uid_t owner = geteuid());

// Succeeds when `path` is absolute and names a regular file (not a symbolic
// link) that belongs to `owner`, that neither its group nor others may
// write, and whose folders pass checkFolders. Errors:
// "<path> isn't a regular file", "<path> must belong to <owner's name>",
// "<path> must not be writable by others", or checkFolders' error.
Status checkTree(const std::string& path, uid_t owner = geteuid());

// Succeeds when every folder from `dir` up to "/" (each examined following
// symbolic links) belongs to root or `owner` and is writable by neither its
// group nor others unless it has the sticky bit. When `dir` reaches its
// folder through a symbolic link, the folders above its resolved path are
// checked too, so a root-owned link cannot lead into a tree the user
// controls. ".." is taken as the kernel takes it, from the folder the path
// has actually reached (through links), never by dropping a name. Errors: "<folder> must belong to
// root",
// "<folder> must not be writable by others", or the stat error.
// REQUIRES-ish: `dir` absolute; a relative one is an error.
Status checkFolders(const std::string& dir, uid_t owner = geteuid());

}  // namespace qm
