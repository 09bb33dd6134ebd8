// The simulated Mac's own promises: its files (the keychain 0600) survive a
// restart, defaults keep their JSON types, and the lock screen reacts to
// events as the real one does.
#include "Mac/Sim/sim_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "Mac/App/screen.h"
#include "Mac/Sim/loops.h"

namespace qm::mac {
namespace {

class SimFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/qm-mac-sim-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SimFilesTest, KeychainIsPrivateAndSurvivesARestart) {
  std::string path = dir_ + "/keychain.json";
  {
    auto k = SimKeychain::open(path);
    ASSERT_TRUE(k);
    // The explicit length keeps the leading NUL; built from the literal alone, the string would be
    // empty. It shows that values pass through the file as bytes.
    EXPECT_EQ((*k)->add("svc", "ada", "label", std::string("\0pw", 3)), kErrSecSuccess);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first keychain went away with its scope, so what is read here can only come from the file.
  auto k = SimKeychain::open(path);
  ASSERT_TRUE(k);
  Keychain::Copied c = (*k)->copyData("svc", "ada");
  EXPECT_EQ(c.status, kErrSecSuccess);
  EXPECT_EQ(c.data, std::string("\0pw", 3));
  // Updating an item that does not exist reports that and does not add it.
  EXPECT_EQ((*k)->update("other", "ada", "l", "v"), kErrSecItemNotFound);
}

TEST_F(SimFilesTest, DefaultsKeepTheirTypes) {
  std::string path = dir_ + "/defaults.json";
  {
    auto d = SimDefaults::open(path);
    ASSERT_TRUE(d);
    (*d)->setInteger("approvalWait", 300);
    (*d)->setData("pairedDevices", std::string("[]\xff", 3));
    (*d)->setString("relayURL", "http://x");
  }
  auto d = SimDefaults::open(path);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->integer("approvalWait"), 300);
  // The stored 300 is not converted: it is neither a true boolean nor the string "300".
  EXPECT_EQ((*d)->boolean("approvalWait"), std::nullopt);
  EXPECT_EQ((*d)->string("approvalWait"), std::nullopt);
  // The byte 0xff is not valid UTF-8, so it comes back only because data is stored as base64.
  EXPECT_EQ((*d)->data("pairedDevices"), std::string("[]\xff", 3));
  EXPECT_EQ((*d)->string("relayURL"), "http://x");
  EXPECT_EQ((*d)->data("relayURL"), std::nullopt);
}

TEST(SimLockScreen, FieldFollowsTheKeys) {
  VirtualLoop loop;
  SimAccount account("ada", "ab");
  SimScreen screen(loop, account);
  screen.setLocked(true);
  // Sends press and release, as typing does; the release must not add the text a second time.
  auto key = [&](uint16_t code, uint64_t flags = 0, std::u16string text = {}) {
    screen.postKey({code, true, flags, text});
    screen.postKey({code, false, flags, text});
  };
  key(keyCode::kSpace, 0, u"x");  // the first key only shows the field
  EXPECT_TRUE(screen.fieldShown());
  EXPECT_TRUE(screen.field().empty());
  key(keyCode::kSpace, 0, u"x");
  EXPECT_EQ(screen.field(), u"x");
  key(keyCode::kA, eventFlag::kCommand);
  key(keyCode::kDelete);
  EXPECT_TRUE(screen.field().empty());
  key(keyCode::kSpace, 0, u"a");
  key(keyCode::kSpace, 0, u"c");
  key(keyCode::kReturn);
  EXPECT_TRUE(screen.field().empty());
  // Longer than the 300 ms `unlockDelay`, so an unlock wrongly started by "ac" would show by now.
  loop.advance(std::chrono::seconds(1));
  EXPECT_TRUE(screen.locked());
  key(keyCode::kSpace, 0, u"a");
  key(keyCode::kSpace, 0, u"b");
  key(keyCode::kReturn);
  // The right password only starts the delay; the screen opens once the loop's time has moved past
  // it.
  EXPECT_TRUE(screen.locked());  // after a short delay
  loop.advance(screen.unlockDelay);
  EXPECT_FALSE(screen.locked());
}

}  // namespace
}  // namespace qm::mac
