#include "base/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qm {
namespace {

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "fs_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static void Spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  RealFileSystem fs_;
  std::string dir_;
};

TEST_F(FsTest, MkdirAllCreatesParentsAndLeavesExistingDirectoriesAlone) {
  mode_t old = ::umask(022);
  ASSERT_TRUE(fs_.MkdirAll(Path("a/b//c/"), 0700));
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(Path("a/b/c")), 0700u);

  ASSERT_EQ(::mkdir(Path("open").c_str(), 0755), 0);
  EXPECT_TRUE(fs_.MkdirAll(Path("open"), 0700));
  EXPECT_EQ(Mode(Path("open")), 0755u);
  ::umask(old);

  Spit(Path("file"), "x");
  EXPECT_FALSE(fs_.MkdirAll(Path("file"), 0700));
  EXPECT_FALSE(fs_.MkdirAll(Path("file/sub"), 0700));
}

TEST_F(FsTest, ReadFileTellsMissingFromUnreadable) {
  Spit(Path("f"), std::string("a\0b", 3) + std::string(20000, 'z'));
  auto got = fs_.ReadFile(Path("f"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::string("a\0b", 3) + std::string(20000, 'z'));

  for (const std::string& missing : {Path("none"), Path("nodir/none")}) {
    SCOPED_TRACE(missing);
    auto r = fs_.ReadFile(missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errNotExist));
    EXPECT_NE(r.error().message().find(missing), std::string::npos) << r.error().message();
  }

  // A directory, or a path through a regular file, exists in some sense:
  // callers must not mistake it for a missing file.
  ASSERT_EQ(::mkdir(Path("d").c_str(), 0700), 0);
  for (const std::string& bad : {Path("d"), Path("f/sub")}) {
    SCOPED_TRACE(bad);
    auto r = fs_.ReadFile(bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(errNotExist));
  }
}

TEST_F(FsTest, OpenForWriteTruncatesTightensModeAndRefusesSymlinks) {
  Spit(Path("t"), "old content that is longer");
  ASSERT_EQ(::chmod(Path("t").c_str(), 0644), 0);
  auto fd = fs_.OpenForWrite(Path("t"), 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(fs_.Write(fd->get(), "new"));
  ASSERT_TRUE(fs_.Sync(fd->get()));
  ASSERT_TRUE(fs_.Close(std::move(*fd)));
  EXPECT_EQ(Slurp(Path("t")), "new");
  EXPECT_EQ(Mode(Path("t")), 0600u);

  Spit(Path("target"), "keep");
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  auto viaLink = fs_.OpenForWrite(Path("link"), 0600);
  EXPECT_FALSE(viaLink);
  EXPECT_EQ(Slurp(Path("target")), "keep");
}

TEST_F(FsTest, RenameReplacesAndSyncDirReportsMissingDirectory) {
  Spit(Path("from"), "new");
  Spit(Path("to"), "old");
  ASSERT_TRUE(fs_.Rename(Path("from"), Path("to")));
  EXPECT_EQ(Slurp(Path("to")), "new");
  EXPECT_FALSE(std::filesystem::exists(Path("from")));
  auto again = fs_.Rename(Path("from"), Path("to"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(errNotExist));

  EXPECT_TRUE(fs_.SyncDir(dir_));
  EXPECT_FALSE(fs_.SyncDir(Path("none")));
  EXPECT_FALSE(fs_.SyncDir(Path("to")));  // not a directory
}

TEST_F(FsTest, CloseReportsAnAlreadyClosedDescriptor) {
  int raw = ::open(Path(".").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(::close(raw), 0);
  EXPECT_FALSE(fs_.Close(UniqueFd(raw)));
}

// A double that overrides one step sees that step; every other call reaches
// the wrapped file system.
TEST_F(FsTest, WrapperForwardsAllButTheOverriddenStep) {
  struct NoSync : FileSystemWrapper {
    using FileSystemWrapper::FileSystemWrapper;
    Status Sync(int) override { return Error::New("injected"); }
  };
  NoSync fs(fs_);
  ASSERT_TRUE(fs.MkdirAll(Path("w"), 0700));
  auto fd = fs.OpenForWrite(Path("w/f"), 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(fs.Write(fd->get(), "data"));
  EXPECT_FALSE(fs.Sync(fd->get()));
  ASSERT_TRUE(fs.Close(std::move(*fd)));
  ASSERT_TRUE(fs.Rename(Path("w/f"), Path("w/g")));
  EXPECT_TRUE(fs.SyncDir(Path("w")));
  auto read = fs.ReadFile(Path("w/g"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "data");
}

}  // namespace
}  // namespace qm
