/*
 * Implements the file operations on POSIX calls and builds the atomic save on top of them. Failed
 * calls become Errors: those with a path go through pathError(), which attaches a shared cause for
 * missing files and refused permission, while those on a bare descriptor carry only the operation
 * and the system's text. writeFileAtomically() goes through the FileSystem it is given, in a fixed
 * order: write, flush, close, rename, then flush the folder.
 */
#include "base/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/random.h"

namespace qm {

const Error errNotExist = Error::make("file does not exist");
const Error errPermissionDenied = Error::make("permission denied");
const Error errFileTooLarge = Error::make("file too large");

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(err);
  if (err == ENOENT) return Error::withCause(std::move(message), errNotExist);
  if (err == EACCES || err == EPERM)
    return Error::withCause(std::move(message), errPermissionDenied);
  return Error::make(std::move(message));
}

namespace {

// Only a descriptor is known here, so the message has no path; writeDurably() adds it for its
// callers.
Error fdError(std::string_view op, int err) {
  return Error::make(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

Status RealFileSystem::mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as the directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return pathError("mkdir", path, ENOTDIR);
  }

  // Strip trailing slashes, then the last component, to find the parent.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b//", end stops at 4 and the slash found is at 2, so the parent is "/a". The recursion
  // stops at a name right under the root or at a relative path's first component, which have no
  // parent to create.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (Status s = mkdirAll(path.substr(0, parentEnd), mode); !s) return s;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved first because the stat below may overwrite it.
    int err = errno;
    // Someone else may have made it between the stat and the mkdir.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return pathError("mkdir", path, err);
  }
  return ok();
}

Result<std::string> readFileAtMost(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathError("open", path, errno);
  std::string out;
  char buf[8192];
  while (out.size() <= limit) {
    // Asks for at most one byte past the limit: with a limit of 10 and 10 bytes read, one more is
    // requested, and getting it proves the file too large. The limit must be below the largest
    // size_t, or limit + 1 wraps to 0; readFile() passes the maximum less one.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      secureClear(buf, sizeof buf);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  secureClear(buf, sizeof buf);
  if (out.size() > limit) {
    secureClear(out.data(), out.size());
    return Error::withCause(path + " is larger than " + std::to_string(limit) + " bytes",
                            errFileTooLarge);
  }
  return out;
}

Result<std::string> RealFileSystem::readFileAtMost(const std::string& path, size_t limit) {
  return qm::readFileAtMost(path, limit);
}

Result<UniqueFd> RealFileSystem::openForWrite(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return pathError("open", path, errno);
  // open applies the mode only to a file it creates, and less the umask, so it is set again here
  // to hold exactly and for existing files too.
  if (::fchmod(fd.get(), mode) != 0) return pathError("chmod", path, errno);
  return fd;
}

Status RealFileSystem::write(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fdError("write", errno);
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status RealFileSystem::sync(int fd) {
  if (::fsync(fd) != 0) return fdError("fsync", errno);
  return ok();
}

Status RealFileSystem::close(UniqueFd fd) {
  // Linux releases the descriptor even when close fails (EINTR included),
  // so it is never retried.
  if (::close(fd.release()) != 0) return fdError("close", errno);
  return ok();
}

Status RealFileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return pathError("rename", from + " " + to, errno);
  return ok();
}

Status RealFileSystem::syncDir(const std::string& path) {
  // O_DIRECTORY makes the open fail when the path is not a directory.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return pathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return pathError("fsync", path, errno);
  return ok();
}

Status RealFileSystem::remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) return pathError("remove", path, errno);
  return ok();
}

RealFileSystem& RealFileSystem::instance() {
  // Built on first use; the language makes this initialization happen once even when threads race
  // to it.
  static RealFileSystem fs;
  return fs;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool pathExists(const std::string& path) {
  struct stat st;
  // Any lstat failure reads as absent, including a parent folder that may not be searched.
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// For "/d/f" this gives "/d/f.tmp", or "/d/.f." followed by 12 hex digits from 6 random bytes. A
// path without a slash stays relative, so its temporary file is in the current folder as well.
std::string tempPathFor(const std::string& path, TempName temp) {
  if (temp == TempName::suffix) return path + ".tmp";
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + "." + hexEncode(randomBytes(6));
}

// Writes `data` to a new file at `tmp` and makes it durable before anyone
// may rename it into place.
Status writeDurably(FileSystem& fs, const std::string& tmp, std::string_view data, mode_t mode) {
  auto fd = fs.openForWrite(tmp, mode);
  // Passed on unwrapped, since the real file system's open error already names the path; the steps
  // below work on a descriptor and get the name added.
  if (!fd) return fd.error();
  if (Status s = fs.write(fd->get(), data); !s) return Error::wrap("writing " + tmp, s.error());
  if (Status s = fs.sync(fd->get()); !s) return Error::wrap("writing " + tmp, s.error());
  if (Status s = fs.close(std::move(*fd)); !s) return Error::wrap("writing " + tmp, s.error());
  return ok();
}

}  // namespace

Status writeFileAtomically(FileSystem& fs, const std::string& path, std::string_view data,
                           mode_t mode, TempName temp) {
  const std::string tmp = tempPathFor(path, temp);
  Status written = writeDurably(fs, tmp, data, mode);
  // The rename runs only after the flush and close succeeded; otherwise a crash could leave the
  // final name on incomplete content.
  if (written) written = fs.rename(tmp, path);
  // A failure at any step from the open to the rename ends here. The removal's own result is
  // dropped so that the caller gets the error that stopped the save.
  if (!written) {
    // Nothing may be left that looks like a half-made copy of the file.
    (void)fs.remove(tmp);
    return written;
  }
  // Without this the rename may not survive a crash; the new content is
  // already durable in the file itself, so a failure here is not worth
  // failing the write over.
  (void)fs.syncDir(folderOf(path));
  return ok();
}

}  // namespace qm
