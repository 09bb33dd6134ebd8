#include "base/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/bytes.h"

namespace qm {

const Error errNotExist = Error::New("file does not exist");

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(err);
  if (err == ENOENT) return Error::WithCause(std::move(message), errNotExist);
  return Error::New(std::move(message));
}

namespace {

Error FdError(std::string_view op, int err) {
  return Error::New(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

Status RealFileSystem::MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }

  // Strip trailing slashes, then the last component, to find the parent.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (Status s = MkdirAll(path.substr(0, parentEnd), mode); !s) return s;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it between the stat and the mkdir.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, err);
  }
  return Ok();
}

Result<std::string> RealFileSystem::ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      SecureClear(buf, sizeof buf);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The buffer may have held a secret from the file.
  SecureClear(buf, sizeof buf);
  return out;
}

Result<UniqueFd> RealFileSystem::OpenForWrite(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return PathError("open", path, errno);
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", path, errno);
  return fd;
}

Status RealFileSystem::Write(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FdError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status RealFileSystem::Sync(int fd) {
  if (::fsync(fd) != 0) return FdError("fsync", errno);
  return Ok();
}

Status RealFileSystem::Close(UniqueFd fd) {
  // Linux releases the descriptor even when close fails (EINTR included),
  // so it is never retried.
  if (::close(fd.release()) != 0) return FdError("close", errno);
  return Ok();
}

Status RealFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from + " " + to, errno);
  return Ok();
}

Status RealFileSystem::SyncDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return PathError("fsync", path, errno);
  return Ok();
}

RealFileSystem& RealFileSystem::Instance() {
  static RealFileSystem fs;
  return fs;
}

}  // namespace qm
