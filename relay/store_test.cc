/*
 * Runs the store against real SQLite files: each MachineStoreTest gets a fresh directory, opens a
 * database in it and checks the Admission that admit returns. Closing a store and opening the same
 * path again shows what reached the file rather than what sat in memory. Times are passed in by
 * hand where age matters, so months pass without waiting. One test drives the store through
 * StoreThread and collects the answers under a mutex, and the last checks machine ids without a
 * store.
 */
#include "relay/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::relay {
namespace {

// Must be longer than 20 characters: one test cuts a 20-character prefix from it and expects that
// to be refused.
constexpr std::string_view kSecret = "c2HnmnD0DLXtG5HojN8iFCViWDUjy0VnamY0XMJtU8N";

class MachineStoreTest : public testing::Test {
 protected:
  // mkdtemp writes the final name over the X's in `pattern`, so the path is copied to the members
  // after the call. If it fails, the fatal assertion keeps the test body from running.
  void SetUp() override {
    std::string pattern = testing::TempDir() + "store_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/relay.db";
  }
  // The stores are locals of the test body, so they are closed by the time this runs. Removing the
  // whole directory also takes the files SQLite puts beside the database.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
  std::string path_;
};

TEST_F(MachineStoreTest, RegistersOnceAndChecksTheSecretAcrossReopens) {
  {
    // The inner scope closes this store before the second open, so the later answers can come from
    // nowhere but the file.
    auto store = MachineStore::open(path_);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->admit("MACHINE-1", kSecret).value(), Admission::kRegistered);
    EXPECT_EQ((*store)->admit("MACHINE-1", kSecret).value(), Admission::kAccepted);
    EXPECT_EQ((*store)->admit("MACHINE-1", "another-secret-another-secret").value(),
              Admission::kRejected);
    // A secret that differs only in its last byte, or is a prefix, is another secret.
    std::string last(kSecret);
    // Flips the lowest bit of the last character, 'I' to 'H': same length, same first 42
    // characters.
    last.back() ^= 1;
    EXPECT_EQ((*store)->admit("MACHINE-1", last).value(), Admission::kRejected);
    EXPECT_EQ((*store)->admit("MACHINE-1", kSecret.substr(0, 20)).value(), Admission::kRejected);
    // The secret just refused for MACHINE-1 is fine for an id not seen before.
    EXPECT_EQ((*store)->admit("MACHINE-2", "another-secret-another-secret").value(),
              Admission::kRegistered);
  }
  auto reopened = MachineStore::open(path_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->admit("MACHINE-1", kSecret).value(), Admission::kAccepted);
  // The right secret of another computer is still wrong here, since a secret is bound to one id.
  EXPECT_EQ((*reopened)->admit("MACHINE-2", kSecret).value(), Admission::kRejected);
}

TEST_F(MachineStoreTest, KeepsNoCopyOfTheSecretAndIsPrivate) {
  {
    auto store = MachineStore::open(path_);
    ASSERT_TRUE(store);
    ASSERT_EQ((*store)->admit("MACHINE-1", kSecret).value(), Admission::kRegistered);
  }
  // The mask 0777 leaves out the file type bits that st_mode also carries.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // SQLite's write-ahead log can hold rows not yet copied into the main file, so it is searched
  // too. A log that doesn't exist reads as empty and passes.
  for (std::string suffix : {"", "-wal"}) {
    std::ifstream in(path_ + suffix, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(kSecret), std::string::npos) << suffix;
  }
}

TEST_F(MachineStoreTest, RegistersOnlyWhenAllowedAndForgetsComputersNotSeen) {
  auto store = MachineStore::open(path_);
  ASSERT_TRUE(store) << store.error().message();
  MachineStore& s = **store;
  // A fixed start; the other times are whole days after it.
  const Time day0 = Time::fromUnix(1'700'000'000);
  const auto day = std::chrono::hours(24);
  EXPECT_EQ(s.admit("NEW", kSecret, day0, false).value(), Admission::kNotRegistered);
  ASSERT_EQ(s.admit("OLD", kSecret, day0).value(), Admission::kRegistered);
  ASSERT_EQ(s.admit("SEEN", kSecret, day0).value(), Admission::kRegistered);
  // A wrong secret does not count as being seen.
  EXPECT_EQ(s.admit("OLD", "another-secret-another-secret", day0 + 100 * day).value(),
            Admission::kRejected);
  // Known computers are accepted whether or not registering is allowed.
  EXPECT_EQ(s.admit("SEEN", kSecret, day0 + 100 * day, false).value(), Admission::kAccepted);

  // With the cutoff at day 50, OLD was last seen on day 0 and goes, while SEEN connected on day
  // 100 and stays. NEW was never stored, so the count is 1.
  EXPECT_EQ(s.forgetUnseenSince(day0 + 50 * day).value(), 1u);
  EXPECT_EQ(s.forgetUnseenSince(day0 + 50 * day).value(), 0u);
  // Once forgotten, OLD is an unknown id again and can bind the secret it was refused with before.
  EXPECT_EQ(s.admit("OLD", "another-secret-another-secret", day0 + 101 * day).value(),
            Admission::kRegistered);
  EXPECT_EQ(s.admit("SEEN", kSecret, day0 + 101 * day).value(), Admission::kAccepted);
}

TEST_F(MachineStoreTest, AFileWithoutLastSeenTimesIsUpgraded) {
  {
    auto store = MachineStore::open(path_);
    ASSERT_TRUE(store);
    ASSERT_EQ((*store)->admit("MACHINE-1", kSecret, Time::fromUnix(1000)).value(),
              Admission::kRegistered);
  }
  // The table as older relays made it.
  std::string sql =
      "sqlite3 '" + path_ +
      "' 'CREATE TABLE m2 (machine_id TEXT PRIMARY KEY, salt BLOB NOT NULL, secret_hash BLOB NOT "
      "NULL, registered_at INTEGER NOT NULL); INSERT INTO m2 SELECT machine_id, salt, secret_hash, "
      "registered_at FROM machines; DROP TABLE machines; ALTER TABLE m2 RENAME TO machines;'";
  // Without the command line program the older table can't be built, so the test is skipped
  // instead of failing.
  if (std::system(sql.c_str()) != 0) GTEST_SKIP() << "no sqlite3 program";
  auto store = MachineStore::open(path_);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->admit("MACHINE-1", kSecret, Time::fromUnix(2000)).value(),
            Admission::kAccepted);
  // The connection at 2000 came 1000 seconds after the registration, less than the day between
  // last-seen writes, so the row still counts as last seen before 1500.
  EXPECT_EQ((*store)->forgetUnseenSince(Time::fromUnix(1500)).value(), 1u);
}

TEST_F(MachineStoreTest, TheStoreThreadRunsJobsAwayFromTheCaller) {
  auto store = MachineStore::open(path_);
  ASSERT_TRUE(store);
  // Declared before the StoreThread because the jobs hold references to them: they must outlive
  // it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Admission> results;
  std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = true;
  {
    StoreThread thread(std::move(*store));
    // Each of the 25 ids is used twice: job 30 asks for M5, which job 5 registered.
    for (int i = 0; i < 50; ++i) {
      thread.post([&, i](RegistrationStore& s) -> StoreThread::Done {
        Result<Admission> a =
            s.admit("M" + std::to_string(i % 25), kSecret, SystemClock::instance().now(), true, {});
        elsewhere = elsewhere && std::this_thread::get_id() != caller;
        // The answer is recorded here and not in the job itself, since a job may be run twice. `a`
        // is captured by copy because the job has returned by then.
        return [&, a] {
          std::lock_guard lock(mu);
          // A store error becomes kRejected, which neither half of the results expects, so it
          // shows up as a failure.
          results.push_back(a.value_or(Admission::kRejected));
          cv.notify_one();
        };
      });
    }
    // Destroyed before `thread`, also when the assertion below returns early, so the mutex is free
    // while StoreThread's destructor waits.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() == 50; }));
  }
  EXPECT_TRUE(elsewhere);
  // In order: the first 25 register, the next 25 are accepted.
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], i < 25 ? Admission::kRegistered : Admission::kAccepted) << i;
  }
  // StoreThread owned the store, so the first connection is gone and this reads what the jobs
  // committed.
  auto reopened = MachineStore::open(path_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->admit("M24", kSecret).value(), Admission::kAccepted);
}

TEST_F(MachineStoreTest, RefusesWhatIsNotAFile) {
  auto store = MachineStore::open(dir_);
  ASSERT_FALSE(store);
  // The message has to name the path, or a wrong setting would be hard to find.
  EXPECT_NE(store.error().message().find(dir_), std::string::npos);
}

TEST(MachineIdTest, AcceptsIdsThatFitInAPath) {
  EXPECT_TRUE(validMachineId("0F3A5B6C-1D2E-4F80-9A1B-2C3D4E5F6A7B"));
  EXPECT_TRUE(validMachineId(std::string(100, 'a')));
  // One character over the limit, the empty id, and characters that would split, escape or end a
  // URL path.
  for (std::string bad : {std::string(), std::string(101, 'a'), std::string("a/b"),
                          std::string("a%2Fb"), std::string("a b"), std::string("a?b")}) {
    EXPECT_FALSE(validMachineId(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm::relay
