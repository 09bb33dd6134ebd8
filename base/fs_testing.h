// A file system for tests that fails one chosen step. For tests only.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/fs.h"

namespace qm {

// Fails one step, named by `step`: "mkdir", "read", "open", "write",
// "sync", "close", "rename", "syncdir" or "remove"; every other call
// reaches the wrapped file system. A failing write first writes half the
// data, as a full disk would.
class FaultyFileSystem : public FileSystemWrapper {
 public:
  FaultyFileSystem(FileSystem& target, std::string step)
      : FileSystemWrapper(target), step_(std::move(step)) {}
  const Error injected = Error::make("injected failure");

  Status mkdirAll(const std::string& path, mode_t mode) override {
    return step_ == "mkdir" ? injected : FileSystemWrapper::mkdirAll(path, mode);
  }
  using FileSystem::readFile;
  Result<std::string> readFileAtMost(const std::string& path, size_t limit) override {
    if (step_ == "read") return injected;
    return FileSystemWrapper::readFileAtMost(path, limit);
  }
  Result<UniqueFd> openForWrite(const std::string& path, mode_t mode) override {
    if (step_ == "open") return injected;
    return FileSystemWrapper::openForWrite(path, mode);
  }
  Status write(int fd, std::string_view data) override {
    if (step_ != "write") return FileSystemWrapper::write(fd, data);
    (void)FileSystemWrapper::write(fd, data.substr(0, data.size() / 2));
    return injected;
  }
  Status sync(int fd) override { return step_ == "sync" ? injected : FileSystemWrapper::sync(fd); }
  Status close(UniqueFd fd) override {
    Status s = FileSystemWrapper::close(std::move(fd));
    return step_ == "close" ? injected : s;
  }
  Status rename(const std::string& from, const std::string& to) override {
    return step_ == "rename" ? injected : FileSystemWrapper::rename(from, to);
  }
  Status syncDir(const std::string& path) override {
    return step_ == "syncdir" ? injected : FileSystemWrapper::syncDir(path);
  }
  Status remove(const std::string& path) override {
    return step_ == "remove" ? injected : FileSystemWrapper::remove(path);
  }

 private:
  std::string step_;
};

}  // namespace qm
