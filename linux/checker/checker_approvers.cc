#include "linux/checker/checker_approvers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/user.h"

namespace qm {

namespace {

// The folder that holds `clean`, an absolute path without "." or ".."
// other than "/".
std::string parentOf(const std::string& clean) {
  size_t slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

bool groupOrOtherWritable(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

Error notAbsolute(std::string_view path) {
  return Error::make(std::string(path) + " isn't an absolute path");
}

// The checks of one regular file that root trusts, on what lstat or fstat
// saw.
Status checkTrustedFile(const std::string& path, const struct stat& st, uid_t owner) {
  if (!S_ISREG(st.st_mode)) return Error::make(path + " isn't a regular file");
  if (st.st_uid != owner) return Error::make(path + " must belong to " + userNameOf(owner));
  if (groupOrOtherWritable(st)) return Error::make(path + " must not be writable by others");
  return ok();
}

Status walkUp(std::string dir, uid_t owner) {
  for (;;) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return pathError("stat", dir, errno);
    if (st.st_uid != 0 && st.st_uid != owner) return Error::make(dir + " must belong to root");
    if (groupOrOtherWritable(st) && (st.st_mode & S_ISVTX) == 0) {
      return Error::make(dir + " must not be writable by others");
    }
    if (dir == "/") return ok();
    dir = parentOf(dir);
  }
}

}  // namespace

Status checkFolders(const std::string& dir, uid_t owner) {
  if (dir.empty() || dir[0] != '/') return notAbsolute(dir);
  // The kernel takes ".." from wherever the path has led so far, through
  // any symbolic link, not by dropping the previous name: "<link>/.." is
  // the parent of the link's target. So the path is rebuilt without "..",
  // each one replaced by the parent of the resolved folder before it, and
  // every folder on the way is checked both as reached (which covers the
  // folders that hold the links) and resolved.
  std::string current = "/";
  if (Status s = walkUp(current, owner); !s) return s;
  char resolved[PATH_MAX];
  for (std::string_view part : splitText(dir, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (::realpath(current.c_str(), resolved) == nullptr) {
        return pathError("realpath", current, errno);
      }
      current = parentOf(resolved);
    } else {
      current = current == "/" ? "/" + std::string(part) : current + "/" + std::string(part);
    }
    if (Status s = walkUp(current, owner); !s) return s;
    if (::realpath(current.c_str(), resolved) == nullptr) {
      return pathError("realpath", current, errno);
    }
    if (current != resolved) {
      if (Status s = walkUp(resolved, owner); !s) return s;
    }
  }
  return ok();
}

Status checkTree(const std::string& path, uid_t owner) {
  if (path.empty() || path[0] != '/') return notAbsolute(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  if (Status s = checkTrustedFile(path, st, owner); !s) return s;
  // The folder as written, ".." and all: checkFolders reads it as the
  // kernel will when the file is opened.
  return checkFolders(path.substr(0, std::max<size_t>(path.rfind('/'), 1)), owner);
}

Result<Approvers> loadApprovers(const std::string& path, uid_t owner) {
  if (Status s = checkTree(path, owner); !s) return s.error();

  // checkTree looked at the path; the descriptor is what gets read, so it is
  // checked again. O_NONBLOCK keeps a named pipe swapped in meanwhile from
  // hanging the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) return pathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (Status s = checkTrustedFile(path, st, owner); !s) return s.error();
  if (st.st_size > static_cast<off_t>(kMaxApproversSize)) {
    return Error::make(path + " is too large");
  }

  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxApproversSize) return Error::make(path + " is too large");
  }

  auto approvers = Approvers::fromJSON(text);
  if (!approvers) {
    return Error::withCause(path + ": " + approvers.error().message(), approvers.error());
  }
  if (approvers->machineId.empty() || approvers->devices.empty()) {
    return Error::make(path + " lists no iPhones");
  }
  return approvers;
}

}  // namespace qm
