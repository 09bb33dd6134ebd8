// The registered computers, kept in one SQLite file so a restart keeps them
// (or in Redis, redis_store.h). A computer registers itself with its first
// connection; only a salted SHA-256 of its secret is stored, never the
// secret.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

struct sqlite3;

namespace qm::relay {

enum class Admission {
  kRegistered,     // first connection of this machine id; the secret is now bound
  kAccepted,       // the secret matches the registered one
  kRejected,       // the machine id is registered with a different secret
  kNotRegistered,  // the machine id is unknown and registering was not allowed
};

// Where the registered computers live: a SQLite file on one machine, or
// Redis for several relays that share them. Calls may block; they run on a
// thread of their own (StoreThread).
class RegistrationStore {
 public:
  virtual ~RegistrationStore() = default;

  // Registers `machineId` with `secret` when it is unknown and
  // `mayRegister`, else compares the secret with the registered one in
  // constant time. An accepted computer is marked as seen at `now`.
  // `group`: the address group asking (addressGroup), for a store that
  // limits registrations across relays itself; it may refuse with
  // kNotRegistered. Errors are store failures only.
  virtual Result<Admission> admit(std::string_view machineId, std::string_view secret, Time now,
                                  bool mayRegister, std::string_view group) = 0;

  // Forgets the computers last seen before `before`; returns how many.
  virtual Result<size_t> forgetUnseenSince(Time before) = 0;

  // Groups the writes until commit into one transaction, where the store
  // has them.
  virtual Status begin() = 0;
  virtual Status commit() = 0;
};

class MachineStore : public RegistrationStore {
 public:
  // Opens or creates the file (mode 0600) and its table.
  static Result<std::unique_ptr<MachineStore>> open(const std::string& path);
  ~MachineStore();
  MachineStore(const MachineStore&) = delete;
  MachineStore& operator=(const MachineStore&) = delete;

  // As RegistrationStore::admit; the last-seen time is written at most
  // once a day, to spare the disk). `group` is not used: the relay limits
  // registrations itself.
  Result<Admission> admit(std::string_view machineId, std::string_view secret, Time now,
                          bool mayRegister, std::string_view group) override;
  Result<Admission> admit(std::string_view machineId, std::string_view secret, Time now,
                          bool mayRegister = true) {
    return admit(machineId, secret, now, mayRegister, {});
  }
  Result<Admission> admit(std::string_view machineId, std::string_view secret) {
    return admit(machineId, secret, SystemClock::instance().now());
  }

  Result<size_t> forgetUnseenSince(Time before) override;

  // One transaction: one flush to disk for all the writes in it.
  Status begin() override;
  Status commit() override;

  // Every registration as stored, for moving them to another store.
  struct Row {
    std::string machineId;
    Bytes salt;
    Bytes secretHash;
    Time lastSeen;
  };
  Result<std::vector<Row>> rows();

 private:
  explicit MachineStore(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Runs the store's work on a thread of its own, so that the network thread
// never waits for SQLite or the disk. Jobs run in order; the jobs that are
// waiting when one starts run together in one transaction, and what each
// returns runs once that transaction is on disk (each job runs again on its
// own should the transaction fail, so a job must be safe to repeat).
class StoreThread {
 public:
  using Done = std::function<void()>;
  using Job = std::function<Done(RegistrationStore&)>;

  explicit StoreThread(std::unique_ptr<RegistrationStore> store);
  // Waits for the job running now; jobs still queued are dropped.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // Queues `job`; it runs on the store's thread.
  void post(Job job);

 private:
  void run();

  std::unique_ptr<RegistrationStore> store_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// The salted hash the stores keep of a computer's secret.
inline constexpr size_t kSecretSaltSize = 16;
inline constexpr size_t kSecretHashSize = 32;
Bytes saltedSecretHash(const Bytes& salt, std::string_view secret);

// Machine ids are 1 to 100 characters of letters, digits, '-', '_' and '.'.
bool validMachineId(std::string_view id);

}  // namespace qm::relay
