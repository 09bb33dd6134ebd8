/*
 * Checks the real file system, the size-limited read and the atomic write against actual files,
 * each test in a temporary folder of its own. The fixture makes that folder, hands out paths below
 * it and reads the disk back with plain library calls, so a result is not judged by the code that
 * produced it. Where a failure is needed on demand, a wrapper stands in front of the real file
 * system and fails one step, while the other steps still reach the disk.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/fs_testing.h"

namespace qm {
namespace {

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so they must end the string, and afterwards
    // `pattern` holds the folder's real name.
    std::string pattern = testing::TempDir() + "fs_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A file that cannot be opened also comes back as "", so an empty result alone does not prove
  // that the file exists.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // lstat looks at a symbolic link itself, not at its target. The mask drops the file type and
  // keeps the permission, set-id and sticky bits.
  static mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static void spit(const std::string& path, const std::string& text) {
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the caller goes on. An existing file is emptied first but keeps its mode.
    std::ofstream(path, std::ios::binary) << text;
  }

  // Symbolic links are listed under their own names and subfolders are not entered, so a forgotten
  // temporary file shows up as one extra name.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  RealFileSystem fs_;
  std::string dir_;
};

TEST_F(FsTest, MkdirAllCreatesParentsAndLeavesExistingDirectoriesAlone) {
  // The umask belongs to the whole process, so the old one is put back at the end. 022 takes
  // nothing away from 0700 or 0755, which makes the modes below exact.
  mode_t old = ::umask(022);
  ASSERT_TRUE(fs_.mkdirAll(path("a/b//c/"), 0700));
  EXPECT_EQ(mode(path("a")), 0700u);
  EXPECT_EQ(mode(path("a/b/c")), 0700u);

  // The folder already exists with 0755; asking for 0700 must succeed and still leave it at 0755.
  ASSERT_EQ(::mkdir(path("open").c_str(), 0755), 0);
  EXPECT_TRUE(fs_.mkdirAll(path("open"), 0700));
  EXPECT_EQ(mode(path("open")), 0755u);
  ::umask(old);

  // Something existing at the path is not enough for success: a regular file there, or on the way
  // there, is an error.
  spit(path("file"), "x");
  EXPECT_FALSE(fs_.mkdirAll(path("file"), 0700));
  EXPECT_FALSE(fs_.mkdirAll(path("file/sub"), 0700));
}

TEST_F(FsTest, ReadFileTellsMissingFromUnreadable) {
  // The explicit length 3 keeps the NUL byte, which would otherwise end the text at "a". The whole
  // file is 20003 bytes, so a read that stops at the NUL or comes up short is noticed.
  spit(path("f"), std::string("a\0b", 3) + std::string(20000, 'z'));
  auto got = fs_.readFile(path("f"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::string("a\0b", 3) + std::string(20000, 'z'));

  // One name has an existing parent and the other does not; both count as missing.
  for (const std::string& missing : {path("none"), path("nodir/none")}) {
    SCOPED_TRACE(missing);
    auto r = fs_.readFile(missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errNotExist));
    EXPECT_NE(r.error().message().find(missing), std::string::npos) << r.error().message();
  }

  // A directory, or a path through a regular file, exists in some sense:
  // callers must not mistake it for a missing file.
  ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
  // POSIX lets a directory be opened read-only and fails the read with EISDIR, while a path
  // through a regular file fails with ENOTDIR.
  for (const std::string& bad : {path("d"), path("f/sub")}) {
    SCOPED_TRACE(bad);
    auto r = fs_.readFile(bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(errNotExist));
  }
}

TEST_F(FsTest, ReadFileAtMostStopsAtItsLimit) {
  struct Case {
    size_t size, limit;
    bool fits;
  };
  // The limit is inclusive: 10 bytes fit a limit of 10 and 11 do not, and an empty file fits even
  // a limit of 0.
  const Case cases[] = {{0, 0, true},       {0, 10, true},        {10, 10, true},
                        {11, 10, false},    {20000, 20000, true}, {20001, 20000, false},
                        {100000, 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    const std::string text(c.size, 'x');
    spit(path("f"), text);
    Result<std::string> got = readFileAtMost(path("f"), c.limit);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(errFileTooLarge));
      // The message names the limit, not the file's size: 100000 bytes against a limit of 10 still
      // reads "larger than 10 bytes".
      EXPECT_EQ(got.error().message(),
                path("f") + " is larger than " + std::to_string(c.limit) + " bytes");
    }
  }
  Result<std::string> missing = readFileAtMost(path("missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errNotExist));
}

TEST_F(FsTest, OpenForWriteTruncatesTightensModeAndRefusesSymlinks) {
  // The old text is longer on purpose: without truncation, writing "new" over it would leave "new
  // content that is longer".
  spit(path("t"), "old content that is longer");
  // The mode given to open(2) applies only to a file it creates, so getting from 0644 to 0600 here
  // takes a separate change.
  ASSERT_EQ(::chmod(path("t").c_str(), 0644), 0);
  auto fd = fs_.openForWrite(path("t"), 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(fs_.write(fd->get(), "new"));
  ASSERT_TRUE(fs_.sync(fd->get()));
  ASSERT_TRUE(fs_.close(std::move(*fd)));
  EXPECT_EQ(slurp(path("t")), "new");
  EXPECT_EQ(mode(path("t")), 0600u);

  spit(path("target"), "keep");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  auto viaLink = fs_.openForWrite(path("link"), 0600);
  EXPECT_FALSE(viaLink);
  // A refusal that came after truncating through the link would have emptied the target.
  EXPECT_EQ(slurp(path("target")), "keep");
}

TEST_F(FsTest, RenameReplacesAndSyncDirReportsMissingDirectory) {
  spit(path("from"), "new");
  spit(path("to"), "old");
  ASSERT_TRUE(fs_.rename(path("from"), path("to")));
  EXPECT_EQ(slurp(path("to")), "new");
  EXPECT_FALSE(std::filesystem::exists(path("from")));
  // The first rename used up the source, so the same call now has nothing to move.
  auto again = fs_.rename(path("from"), path("to"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errNotExist));

  EXPECT_TRUE(fs_.syncDir(dir_));
  EXPECT_FALSE(fs_.syncDir(path("none")));
  EXPECT_FALSE(fs_.syncDir(path("to")));  // not a directory
}

TEST_F(FsTest, CloseReportsAnAlreadyClosedDescriptor) {
  int raw = ::open(path(".").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(::close(raw), 0);
  // The number must still be unused here: a descriptor opened since the close above could have
  // received it, and this close would then succeed.
  EXPECT_FALSE(fs_.close(UniqueFd(raw)));
}

// A double that overrides one step sees that step; every other call reaches
// the wrapped file system.
TEST_F(FsTest, WrapperForwardsAllButTheOverriddenStep) {
  struct NoSync : FileSystemWrapper {
    using FileSystemWrapper::FileSystemWrapper;
    Status sync(int) override { return Error::make("injected"); }
  };
  NoSync fs(fs_);
  ASSERT_TRUE(fs.mkdirAll(path("w"), 0700));
  auto fd = fs.openForWrite(path("w/f"), 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(fs.write(fd->get(), "data"));
  // A failed sync leaves the descriptor open and with its owner, so the close and the rename can
  // still follow.
  EXPECT_FALSE(fs.sync(fd->get()));
  ASSERT_TRUE(fs.close(std::move(*fd)));
  ASSERT_TRUE(fs.rename(path("w/f"), path("w/g")));
  EXPECT_TRUE(fs.syncDir(path("w")));
  auto read = fs.readFile(path("w/g"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "data");
}

TEST_F(FsTest, RemoveTakesFilesLinksAndEmptyFoldersOnly) {
  spit(path("f"), "x");
  ASSERT_EQ(::symlink(path("f").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("full").c_str(), 0700), 0);
  spit(path("full/x"), "x");
  // The link goes first, while its target exists, so that following it would show as a lost `f`.
  EXPECT_TRUE(fs_.remove(path("link")));
  EXPECT_EQ(slurp(path("f")), "x");
  EXPECT_TRUE(fs_.remove(path("f")));
  EXPECT_TRUE(fs_.remove(path("empty")));
  EXPECT_FALSE(fs_.remove(path("full")));
  auto missing = fs_.remove(path("f"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errNotExist));
  EXPECT_EQ(names(), std::set<std::string>{"full"});
}

TEST_F(FsTest, WriteFileAtomicallyReplacesWithTheModeAndLeavesNothingElse) {
  for (TempName temp : {TempName::suffix, TempName::random}) {
    SCOPED_TRACE(temp == TempName::suffix ? "suffix" : "random");
    spit(path("f"), "old content, longer than the new");
    ASSERT_TRUE(writeFileAtomically(fs_, path("f"), "new", 0640, temp));
    EXPECT_EQ(slurp(path("f")), "new");
    EXPECT_EQ(mode(path("f")), 0640u);
    EXPECT_EQ(names(), std::set<std::string>{"f"});
    ASSERT_TRUE(writeFileAtomically(fs_, path("g"), "", 0600, temp));
    EXPECT_EQ(slurp(path("g")), "");
    // slurp gives "" for a missing file too; this listing is what proves that the empty file was
    // created.
    EXPECT_EQ(names(), (std::set<std::string>{"f", "g"}));
    // Without `g`, the next round again creates a new file instead of replacing one.
    std::filesystem::remove(path("g"));
  }
  // A symbolic link in the temporary file's place is not written through.
  spit(path("target"), "keep");
  // The suffix naming puts the temporary file at the target's name plus ".tmp", which lets the
  // test occupy that place beforehand.
  ASSERT_EQ(::symlink(path("target").c_str(), path("f.tmp").c_str()), 0);
  EXPECT_FALSE(writeFileAtomically(fs_, path("f"), "x", 0600, TempName::suffix));
  EXPECT_EQ(slurp(path("target")), "keep");
  EXPECT_EQ(slurp(path("f")), "new");
}

// Whichever step fails, the old file stays whole, the failure is reported,
// and no temporary file is left behind; only the folder's flush may fail
// without failing the write.
TEST_F(FsTest, WriteFileAtomicallyFailuresLeaveTheOldFile) {
  for (TempName temp : {TempName::suffix, TempName::random}) {
    for (const char* step : {"open", "write", "sync", "close", "rename"}) {
      SCOPED_TRACE(std::string(step) + (temp == TempName::suffix ? " suffix" : " random"));
      spit(path("f"), "old");
      // In the "write" round half of the 11 bytes, "new c", reaches the temporary file before the
      // failure, so a partly written file has to be cleaned up as well.
      FaultyFileSystem faulty(fs_, step);
      Status s = writeFileAtomically(faulty, path("f"), "new content", 0600, temp);
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().is(faulty.injected)) << s.error().message();
      EXPECT_EQ(slurp(path("f")), "old");
      EXPECT_EQ(names(), std::set<std::string>{"f"});
    }
  }
  // The folder is flushed after the rename, when the new content is already in place under its
  // final name.
  FaultyFileSystem noDirSync(fs_, "syncdir");
  EXPECT_TRUE(writeFileAtomically(noDirSync, path("f"), "new", 0600, TempName::random));
  EXPECT_EQ(slurp(path("f")), "new");
}

}  // namespace
}  // namespace qm
