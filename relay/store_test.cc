#include "relay/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace qm::relay {
namespace {

constexpr std::string_view kSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3I";

class MachineStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "store_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/relay.db";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
  std::string path_;
};

TEST_F(MachineStoreTest, RegistersOnceAndChecksTheSecretAcrossReopens) {
  {
    auto store = MachineStore::open(path_);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->admit("MACHINE-1", kSecret).value(), Admission::kRegistered);
    EXPECT_EQ((*store)->admit("MACHINE-1", kSecret).value(), Admission::kAccepted);
    EXPECT_EQ((*store)->admit("MACHINE-1", "another-secret-another-secret").value(),
              Admission::kRejected);
    // A secret that differs only in its last byte, or is a prefix, is another secret.
    std::string last(kSecret);
    last.back() ^= 1;
    EXPECT_EQ((*store)->admit("MACHINE-1", last).value(), Admission::kRejected);
    EXPECT_EQ((*store)->admit("MACHINE-1", kSecret.substr(0, 20)).value(), Admission::kRejected);
    EXPECT_EQ((*store)->admit("MACHINE-2", "another-secret-another-secret").value(),
              Admission::kRegistered);
  }
  auto reopened = MachineStore::open(path_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->admit("MACHINE-1", kSecret).value(), Admission::kAccepted);
  EXPECT_EQ((*reopened)->admit("MACHINE-2", kSecret).value(), Admission::kRejected);
}

TEST_F(MachineStoreTest, KeepsNoCopyOfTheSecretAndIsPrivate) {
  {
    auto store = MachineStore::open(path_);
    ASSERT_TRUE(store);
    ASSERT_EQ((*store)->admit("MACHINE-1", kSecret).value(), Admission::kRegistered);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (std::string suffix : {"", "-wal"}) {
    std::ifstream in(path_ + suffix, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(kSecret), std::string::npos) << suffix;
  }
}

TEST_F(MachineStoreTest, RefusesWhatIsNotAFile) {
  auto store = MachineStore::open(dir_);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find(dir_), std::string::npos);
}

TEST(MachineIdTest, AcceptsIdsThatFitInAPath) {
  EXPECT_TRUE(validMachineId("0F3A5B6C-1D2E-4F80-9A1B-2C3D4E5F6A7B"));
  EXPECT_TRUE(validMachineId(std::string(100, 'a')));
  for (std::string bad : {std::string(), std::string(101, 'a'), std::string("a/b"),
                          std::string("a%2Fb"), std::string("a b"), std::string("a?b")}) {
    EXPECT_FALSE(validMachineId(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm::relay
