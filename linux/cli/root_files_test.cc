/*
 * Exercises the file helpers on a real temporary folder, with a file system that fails on request
 * for the error paths. Each test looks at what is left on disk as well as at the returned status.
 */
#include "linux/cli/root_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/fs_testing.h"

namespace qm {
namespace {

// Gives each test a fresh folder of its own under /tmp and deletes it afterwards with all it
// holds.
class RootFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-root-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read(const std::string& path) {
    auto text = fs_.readFile(path);
    // An unreadable file becomes its error in angle brackets, so a comparison fails with the
    // reason in view.
    return text ? *text : "<" + text.error().message() + ">";
  }
  std::set<std::string> names(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  RealFileSystem fs_;
  std::string dir_;
};

// sudo reads these files: a write that fails at any step must leave the file
// it would have replaced whole and in place, say why, and leave no
// temporary file behind.
TEST_F(RootFilesTest, AFailedWriteLeavesTheOldFileAndSaysSo) {
  const std::string folder = dir_ + "/etc/pam.d", path = folder + "/sudo";
  ASSERT_TRUE(writeFile(fs_, path, "auth required pam_unix.so\n", 0644));
  for (const char* step : {"write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step);
    // One step fails per round, with the others passed to the real file system, so each point of
    // the write is tried against the same old file.
    FaultyFileSystem faulty(fs_, step);
    Status s = writeFile(faulty, path, "auth sufficient pam_permit.so\n", 0644);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(faulty.injected)) << s.error().message();
    EXPECT_EQ(read(path), "auth required pam_unix.so\n");
    // The old file must be the only name left; a temporary file would show up here.
    EXPECT_EQ(names(folder), std::set<std::string>{"sudo"});
  }
  // The old file had 0644, so finding 0444 below shows that the mode comes from the argument and
  // not from the file replaced.
  ASSERT_TRUE(writeFile(fs_, path, "new\n", 0444));
  EXPECT_EQ(read(path), "new\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_F(RootFilesTest, RefusalsForWantOfPermissionAreRecognisable) {
  // Permission bits don't hold root back, so the write below would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  const std::string folder = dir_ + "/locked";
  ASSERT_TRUE(writeFile(fs_, folder + "/f", "old", 0644));
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  Status s = writeFile(fs_, folder + "/f", "new", 0644);
  // Restored before any check on the write, since a fatal one would leave the test with the folder
  // still locked and TearDown unable to empty it.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errPermissionDenied)) << s.error().message();
  EXPECT_EQ(read(folder + "/f"), "old");
}

TEST_F(RootFilesTest, BackUpKeepsTheFileAsItWasFirst) {
  const std::string path = dir_ + "/sudo_local";
  ASSERT_TRUE(backUp(fs_, path, "first"));
  ASSERT_TRUE(backUp(fs_, path, "second"));
  EXPECT_EQ(read(path + ".before-quillmoor"), "first");
  // Also shows that backing up writes only the copy: the original path was never created.
  EXPECT_EQ(names(dir_), std::set<std::string>{"sudo_local.before-quillmoor"});
}

TEST_F(RootFilesTest, RemoveIfPresent) {
  ASSERT_TRUE(writeFile(fs_, dir_ + "/full/f", "x", 0644));
  EXPECT_TRUE(removeIfPresent(fs_, dir_ + "/missing"));
  // The order matters: the folder can't go while it holds a file, and can once the next line has
  // removed it.
  EXPECT_FALSE(removeIfPresent(fs_, dir_ + "/full"));
  EXPECT_TRUE(removeIfPresent(fs_, dir_ + "/full/f"));
  EXPECT_TRUE(removeIfPresent(fs_, dir_ + "/full"));
  EXPECT_TRUE(names(dir_).empty());
}

}  // namespace
}  // namespace qm
