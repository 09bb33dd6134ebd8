// The file system behind a narrow interface, so that code which must save
// atomically can be tested against a disk that fails at any step, and the
// atomic save itself (writeFileAtomically).
#pragma once

#include <sys/types.h>

#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace qm {

// The cause attached to every error for a path that does not exist (ENOENT);
// test for it with is().
extern const Error errNotExist;

// The cause attached to every error for an operation the system refused
// for want of permission (EACCES or EPERM); test for it with is().
extern const Error errPermissionDenied;

// The cause attached to the error for a file larger than its reader's
// limit (readFileAtMost); test for it with is().
extern const Error errFileTooLarge;

// "<op> <path>: <strerror(err)>", with errNotExist attached when err is
// ENOENT and errPermissionDenied when it is EACCES or EPERM.
Error pathError(std::string_view op, std::string_view path, int err);

// The operations an atomic save, a load and a directory set-up need. Every
// descriptor it opens is close-on-exec. Methods may be called from any
// thread; implementations keep no state between calls.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `path` and any missing parents with `mode` (less the umask).
  // Directories that exist already keep their mode; a non-directory in the
  // way is an error.
  virtual Status mkdirAll(const std::string& path, mode_t mode) = 0;
  // The whole content of a file of at most `limit` bytes; a longer one
  // gives an error that is(errFileTooLarge), and no more than one byte past
  // the limit is read. A missing file gives an error that is(errNotExist).
  virtual Result<std::string> readFileAtMost(const std::string& path, size_t limit) = 0;
  // The whole content of a file, however large: for files whose size the
  // system or the caller itself bounds.
  Result<std::string> readFile(const std::string& path) {
    return readFileAtMost(path, std::numeric_limits<size_t>::max() - 1);
  }
  // Opens `path` for writing, creating it with `mode` or truncating what is
  // there; a file that was there gets `mode` too, so a leftover never keeps
  // wider permissions. A symbolic link at `path` is refused rather than
  // followed.
  virtual Result<UniqueFd> openForWrite(const std::string& path, mode_t mode) = 0;
  // Writes all of `data`, retrying short writes.
  virtual Status write(int fd, std::string_view data) = 0;
  // Flushes the file to stable storage (fsync).
  virtual Status sync(int fd) = 0;
  // Closes the descriptor and reports the close's own error, which may be
  // the first sign of a failed deferred write.
  virtual Status close(UniqueFd fd) = 0;
  // Replaces `to` with `from` atomically.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Flushes a directory's entries (fsync on the directory), making a rename
  // inside it durable.
  virtual Status syncDir(const std::string& path) = 0;
  // Removes a file, a symbolic link (not what it points to) or an empty
  // directory. A missing path gives an error that is(errNotExist).
  virtual Status remove(const std::string& path) = 0;
};

// The whole content of the file at `path`, read with the operating system,
// when it has at most `limit` bytes; a longer file gives "<path> is larger
// than <limit> bytes" with errFileTooLarge attached, without reading more
// than one byte past the limit. A missing file gives an error that
// is(errNotExist).
Result<std::string> readFileAtMost(const std::string& path, size_t limit);

// The operating system's file system.
class RealFileSystem : public FileSystem {
 public:
  using FileSystem::readFile;
  Status mkdirAll(const std::string& path, mode_t mode) override;
  Result<std::string> readFileAtMost(const std::string& path, size_t limit) override;
  Result<UniqueFd> openForWrite(const std::string& path, mode_t mode) override;
  Status write(int fd, std::string_view data) override;
  Status sync(int fd) override;
  Status close(UniqueFd fd) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status syncDir(const std::string& path) override;
  Status remove(const std::string& path) override;

  // A process-wide instance.
  static RealFileSystem& instance();
};

// Forwards every call to another file system. Derive from it and override
// the one step a test should fail.
class FileSystemWrapper : public FileSystem {
 public:
  // REQUIRES: `target` outlives this wrapper.
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  FileSystem& target() const { return target_; }

  Status mkdirAll(const std::string& path, mode_t mode) override {
    return target_.mkdirAll(path, mode);
  }
  using FileSystem::readFile;
  Result<std::string> readFileAtMost(const std::string& path, size_t limit) override {
    return target_.readFileAtMost(path, limit);
  }
  Result<UniqueFd> openForWrite(const std::string& path, mode_t mode) override {
    return target_.openForWrite(path, mode);
  }
  Status write(int fd, std::string_view data) override { return target_.write(fd, data); }
  Status sync(int fd) override { return target_.sync(fd); }
  Status close(UniqueFd fd) override { return target_.close(std::move(fd)); }
  Status rename(const std::string& from, const std::string& to) override {
    return target_.rename(from, to);
  }
  Status syncDir(const std::string& path) override { return target_.syncDir(path); }
  Status remove(const std::string& path) override { return target_.remove(path); }

 private:
  FileSystem& target_;
};

// The folder part of `path`: "." when it has no slash, "/" for a name right
// under the root.
std::string folderOf(const std::string& path);

// Whether anything is at `path`, a dangling symbolic link included. Looks at
// the real file system: for finding one's way, not for deciding what to
// trust.
bool pathExists(const std::string& path);

// How writeFileAtomically names its temporary file, which always lies in the
// target's own folder so that the rename cannot cross file systems.
enum class TempName {
  // "<path>.tmp": for a file that one process at a time writes (under a
  // lock). A leftover from a crash is overwritten by the next write.
  suffix,
  // ".<name>.<12 random hex digits>": for a folder that several writers
  // may share.
  random,
};

// Replaces the file at `path` with `data` so that a reader, or the file
// after a crash, shows either the old content or the new, never a part:
// the data goes to a temporary file beside it (created with `mode`, which it
// keeps), is flushed to stable storage and closed, and the temporary file is
// renamed over `path`; last the folder is flushed so that the rename
// survives a crash too. A failure of that last flush is ignored, since the
// new content is already durable and in place. Any other failure is
// returned (write, flush and close failures as "writing <temporary>:
// <error>"), leaves `path` as it was, and removes the temporary file. The
// folder must exist.
Status writeFileAtomically(FileSystem& fs, const std::string& path, std::string_view data,
                           mode_t mode, TempName temp);

}  // namespace qm
