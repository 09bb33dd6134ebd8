// The registered computers, kept in one SQLite file so a restart keeps them.
// A computer registers itself with its first connection; only a salted
// SHA-256 of its secret is stored, never the secret.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

class MachineStore {
 public:
  // Opens or creates the file (mode 0600) and its table.
  static Result<std::unique_ptr<MachineStore>> open(const std::string& path);
  ~MachineStore();
  MachineStore(const MachineStore&) = delete;
  MachineStore& operator=(const MachineStore&) = delete;

  // Registers `machineId` with `secret` when it is unknown and
  // `mayRegister`, else compares the secret with the registered one in
  // constant time. An accepted computer is marked as seen at `now` (at most
  // once a day, to spare the disk). Errors are store failures only.
  Result<Admission> admit(std::string_view machineId, std::string_view secret, Time now,
                          bool mayRegister = true);
  Result<Admission> admit(std::string_view machineId, std::string_view secret) {
    return admit(machineId, secret, SystemClock::instance().now());
  }

  // Forgets the computers last seen before `before`; returns how many.
  Result<size_t> forgetUnseenSince(Time before);

  // Groups the writes until commit into one transaction: one flush to disk
  // for all of them.
  Status begin();
  Status commit();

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
  using Job = std::function<Done(MachineStore&)>;

  explicit StoreThread(std::unique_ptr<MachineStore> store);
  // Waits for the job running now; jobs still queued are dropped.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // Queues `job`; it runs on the store's thread.
  void post(Job job);

 private:
  void run();

  std::unique_ptr<MachineStore> store_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Machine ids are 1 to 100 characters of letters, digits, '-', '_' and '.'.
bool validMachineId(std::string_view id);

}  // namespace qm::relay
