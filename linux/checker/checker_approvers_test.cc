/*
 * Runs loadApprovers, checkTree and checkFolders on real files, folders and links in a temporary
 * folder, so the checks judge modes and owners as the kernel reports them. The expected owner is
 * an argument, so a foreign owner is tried by asking for another uid rather than by changing the
 * file, which would need root. Where a refusal's message is compared, it shows which check stopped
 * the load.
 */
#include "linux/checker/checker_approvers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/signing.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A folder under /tmp (root's, sticky) owned by the test's user, removed
// afterwards.
class ApproversFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-approvers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the folder with mode 0700; 0755 opens it for reading yet sets neither write
    // bit that walkUp refuses (0755 & 0022 is 0).
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // any check reads it. The chmod that follows sets the exact mode, since the umask cuts the one
    // given at creation.
    std::ofstream(path) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  static std::string goodText() {
    Approvers a{.machineId = "M1",
                .machineName = "desk",
                .devices = {{.idHash = deviceIDHash("PHONE-1"),
                             .name = "Ana's iPhone",
                             .publicKey = Bytes(65, 4)}}};
    return a.toIndentedJSON();
  }

  std::string dir_;
  const uid_t me_ = geteuid();
};

TEST_F(ApproversFileTest, LoadsAGoodFile) {
  std::string path = write("approvers.json", goodText());
  auto a = loadApprovers(path, me_);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->machineName, "desk");
  ASSERT_NE(a->find("PHONE-1"), nullptr);

  // A plain id from an older writer is still found.
  std::string withId =
      write("with-id.json", R"({"machineId":"M1","devices":[{"id":"PHONE-2","name":"x"}]})");
  auto b = loadApprovers(withId, me_);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(b->find("PHONE-2"), nullptr);
}

TEST_F(ApproversFileTest, RefusesFilesOthersCouldChange) {
  std::string good = write("approvers.json", goodText());
  std::string link = dir_ + "/link.json";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir_ + "/folder.json").c_str(), 0755), 0);

  struct Case {
    std::string name;
    std::string path;
    uid_t owner;
    std::string want;
  };
  // The files are written while the table is built. Modes are tested against 0022: 0664 leaves
  // 0020 and 0646 leaves 0002, so each has one forbidden bit. The link points to a good file and
  // is still refused, because lstat looks at the link itself.
  const Case cases[] = {
      {"group-writable", write("g.json", goodText(), 0664), me_, " must not be writable by others"},
      {"world-writable", write("o.json", goodText(), 0646), me_, " must not be writable by others"},
      {"another owner", good, 4242424, " must belong to uid 4242424"},
      {"symbolic link", link, me_, " isn't a regular file"},
      {"named pipe", fifo, me_, " isn't a regular file"},
      {"folder", dir_ + "/folder.json", me_, " isn't a regular file"},
      {"missing", dir_ + "/missing.json", me_, ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = loadApprovers(c.path, c.owner);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), (c.name == "missing" ? "lstat " + c.path : c.path) + c.want);
  }
  // Refused before any lstat, so no such file has to exist.
  EXPECT_EQ(loadApprovers("approvers.json", me_).error().message(),
            "approvers.json isn't an absolute path");
}

TEST_F(ApproversFileTest, RefusesUnusableContent) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // after the path
  };
  // Parse errors are matched only up to ": ", leaving their wording free. The last text is one
  // byte over the limit, 1048577 against 1048576, so the size from fstat refuses it before
  // anything is read.
  const Case cases[] = {
      {"not JSON", "{", ": "},
      {"wrong type", R"({"machineId":1})", ": "},
      {"no devices", R"({"machineId":"M1","machineName":"desk","devices":[]})",
       " lists no iPhones"},
      {"no machine id", R"({"machineName":"desk","devices":[{"name":"x"}]})", " lists no iPhones"},
      {"too large", std::string(kMaxApproversSize + 1, ' '), " is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("approvers.json", c.text);
    auto a = loadApprovers(path, me_);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message().substr(0, path.size() + c.want.size()), path + c.want);
  }
}

TEST_F(ApproversFileTest, FoldersAbove) {
  std::string open = dir_ + "/open";
  std::string sticky = dir_ + "/sticky";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), so chmod is needed to make the
  // folder truly world-writable.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((open + "/inner").c_str(), 0755), 0);

  // A world-writable folder without the sticky bit anywhere above fails; a
  // sticky one (like /tmp) is fine.
  auto bad = loadApprovers(write("open/inner/a.json", goodText()), me_);
  ASSERT_FALSE(bad);
  // checkFolders works down from "/" and fails at this folder before it reaches inner, whose own
  // mode is fine.
  EXPECT_EQ(bad.error().message(), open + " must not be writable by others");
  EXPECT_TRUE(loadApprovers(write("sticky/a.json", goodText()), me_));

  // Folders must belong to root or the owner.
  auto other = checkFolders(dir_, 4242424);
  // As root, the folders belong to uid 0, which passes whatever owner is asked for. Otherwise /tmp
  // passes as root's, and dir_ is the first folder that belongs to neither.
  if (me_ == 0) {
    EXPECT_TRUE(other);
  } else {
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), dir_ + " must belong to root");
  }

  // "." and ".." are taken lexically, and a link to a folder is followed,
  // but the folders above its target are checked as well.
  EXPECT_TRUE(checkFolders(dir_ + "/sticky/../sticky/.", me_));
  std::string link = dir_ + "/safe-looking";
  ASSERT_EQ(::symlink((open + "/inner").c_str(), link.c_str()), 0);
  auto through = checkTree(link + "/a.json", me_);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), open + " must not be writable by others");

  // ".." after a link climbs from the link's target, as open() does, not
  // back to the folder that holds the link.
  ASSERT_EQ(::mkdir((open + "/x").c_str(), 0755), 0);
  // The file has to exist where the kernel leads, or lstat would fail first with a different
  // error.
  write("open/x/a.json", goodText());
  // Taken by dropping a name, the path would lead to this safe folder.
  ASSERT_EQ(::mkdir((dir_ + "/x").c_str(), 0755), 0);
  auto up = loadApprovers(link + "/../x/a.json", me_);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), open + " must not be writable by others");
  EXPECT_FALSE(checkTree(link + "/../x/a.json", me_));

  EXPECT_FALSE(checkFolders(dir_ + "/missing", me_));
  EXPECT_FALSE(checkFolders("relative", me_));
  EXPECT_TRUE(checkFolders("/", me_));
}

}  // namespace
}  // namespace qm
