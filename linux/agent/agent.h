// The Agent: the long-running object at the centre of the agent program. It
// owns the state, the authenticator and the two desktop backends, answers
// the phone's pair, hello and command requests that the relay forwards,
// keeps the login password sealed to the phones, and holds what the relay
// link, the approvals and the lock-screen card share.
//
// Locks: passwordMu_ serialises all password work and is always taken
// before mu_; mu_ guards the state and the agent's fields and is held only
// for short sections, never across a backend or keyring call, a network
// write or a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "linux/agent/keyring.h"
#include "linux/agent/screen.h"
#include "linux/base/bytes.h"
#include "linux/base/clock.h"
#include "linux/base/error.h"
#include "linux/base/fs.h"
#include "linux/core/auth.h"
#include "linux/core/crypto.h"
#include "linux/core/protocol.h"
#include "linux/core/state.h"

namespace qm {

// The family of refusals that carry their own status (400, 409 or 500, in
// code()) and a sentence for the phone (the message).
extern const ErrorType requestError;
Error newRequestError(int status, std::string message);

// Where the agent's log lines go: one call per line, without a newline,
// date or source prefix. Never given a secret.
using LogSink = std::function<void(std::string_view line)>;
// Writes the line and a newline to standard error.
void logToStderr(std::string_view line);

// Sends one text frame to the relay while a connection is up.
using RelaySender = std::function<Status(std::string_view frame)>;

// 64 to 200 hexadecimal digits of either case: a push token worth storing.
bool pushTokenValid(std::string_view token);
// Exactly 64 lower-case hexadecimal digits: a lock-screen card id.
bool cardIdValid(std::string_view id);

// A wake-up queue with room for one: Notify never blocks (a pending wake-up
// already says everything a second one would), and the single reader takes
// it.
class WakeSignal {
 public:
  void Notify();
  // Takes a pending wake-up; false when none is pending.
  bool TryTake();
  // Waits up to `timeout` of real time for a wake-up and takes it.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

// The login password as the unlock path obtained it.
struct SavedPassword {
  SecretString password;
  // The password generation in force when it was read; sealing work from it
  // is skipped once the password has been replaced or forgotten since.
  uint64_t generation = 0;
  // It came from the phone's sealed copy rather than the keyring.
  bool fromSealed = false;
};

// True when at least one phone is paired and every paired phone has a
// sealed copy and has opened it once: the keyring copy is then no longer
// needed.
bool allOpened(const State& state);

// What an Agent is built with besides its state and backends; tests
// replace the clock, the file system and the log.
struct AgentOptions {
  const Clock* clock = nullptr;  // the system clock when null
  FileSystem* fs = nullptr;      // the real file system when null
  LogSink log;                   // standard error when empty
  std::string userName;          // the login name; looked up when empty
};

class Agent {
 public:
  using Options = AgentOptions;

  // `screen` and `passwords` must outlive the agent, and so must the clock
  // and file system given in `options`.
  Agent(State state, Screen& screen, PasswordStore& passwords, Options options = {});
  // Waits for background work.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // --- Requests from the phone -------------------------------------------

  struct Answer {
    int status = 0;
    std::string body;  // the answer record's compact JSON
  };
  // The entry point for the relay link: routes "/v1/pair", "/v1/hello" and
  // "/v1/command" and turns errors into statuses. Safe to call from many
  // threads at once.
  Answer handle(std::string_view path, std::string_view body);

  Result<PairResponse> pair(std::string_view body);
  Result<HelloResponse> hello(std::string_view body);
  Result<CommandResponse> command(std::string_view body);

  // Locks the screen and waits up to 4 s to see it locked. Never an error:
  // failures are answers with ok false.
  CommandResponse lock();
  // Unlocks the screen, with the saved password when the backend needs it,
  // and waits up to 6 s to see it unlocked. `session` is the private session
  // key of the command's nonce, if it had one.
  Result<CommandResponse> unlock(const std::optional<EcKey>& session, const PairedDevice& device,
                                 const CommandRequest& request);

  // Sets the device's lastUsedAt to now and saves; a failed save is logged.
  void markUsed(const std::string& deviceId);

  // --- What the relay link and the card share ----------------------------

  void setRelayStatus(std::string status);
  std::string relayStatus() const;
  // Stores the relay writer, or none (an empty function) when the
  // connection is down.
  void setRelaySender(RelaySender sender);
  RelaySender relaySender() const;
  // Wakes the lock-screen card task; never blocks.
  void cardChanged();
  WakeSignal& cardSignal() { return cardSignal_; }

  // --- Approvals ------------------------------------------------------------

  // The approvals waiting for a phone's answer, for hello and the card.
  std::vector<Approval> waitingApprovals();
  // A phone's "approve" or "deny" command.
  Result<CommandResponse> answerApproval(const CommandRequest& request);

  // The wait in force in seconds: the stored one when it lies in 1 to
  // 86400, else the default.
  int64_t approvalWait();
  // Stores and saves one of approvalWaits; 400 for any other value, 500
  // when the save fails (the old value stays).
  Status setApprovalWait(int64_t seconds);

  // --- The saved password -----------------------------------------------

  // The password for an unlock by `device`: opened from its sealed copy with
  // the wrapped key the request carries, else the keyring copy. Every error
  // is a requestError with status 409.
  Result<SavedPassword> savedPassword(const std::optional<EcKey>& session,
                                      const PairedDevice& device, const CommandRequest& request);
  // After an unlock attempt with a password that was not wrong: reseal the
  // copy it was opened from and seal to the phones that lack one. Takes
  // passwordMu_.
  void afterUnlock(const SavedPassword& password, const PairedDevice& device);
  // Stores a password key a phone sent with a command, unless it already
  // has one, and seals the keyring copy to it. Takes passwordMu_.
  void registerPasswordKey(const std::string& keyText, const PairedDevice& device);
  // Replaces the saved password; the answer is the sentence for the user.
  Result<std::string> setPassword(const SecretString& password);
  // Removes every sealed copy and the keyring copy.
  Status forgetPassword();

  // --- For start-up, shutdown and tests ----------------------------------

  // Blocks until every background task started so far (and any it started)
  // has finished.
  void waitBackground();

  Authenticator& auth() { return auth_; }
  // A copy of the state as it is now.
  State state() const;
  uint64_t passwordGeneration() const;

 private:
  // REQUIRES: mu_ held.
  Status saveLocked();
  int64_t approvalWaitLocked() const;

  Result<CommandResponse> carryOut(const Authenticator::Verified& verified,
                                   const CommandRequest& request);
  Result<CommandResponse> carryOutAction(const Authenticator::Verified& verified,
                                         const CommandRequest& request);
  // Evaluates `condition` at once and then every 250 ms until it holds
  // (true) or `limit` has passed (false).
  bool waitFor(Duration limit, const std::function<bool()>& condition);

  // REQUIRES: passwordMu_ held; each takes mu_ for its state sections.
  void resealOpened(const std::string& deviceId, const SecretString& password,
                    uint64_t generation);
  void sealMissing(const SecretString& password, uint64_t generation);
  void sealFromKeyring();
  void dropPlainCopy();

  void startBackground(std::function<void()> task);
  void log(std::string_view line) const { log_(line); }

  const Clock& clock_;
  FileSystem& fs_;
  const LogSink log_;
  const std::string userName_;
  Screen& screen_;
  PasswordStore& passwords_;
  Authenticator auth_;

  std::mutex passwordMu_;  // taken before mu_, never while holding it
  mutable std::mutex mu_;
  State state_;                              // GUARDED_BY(mu_)
  uint64_t passwordGeneration_ = 0;          // GUARDED_BY(mu_)
  bool busy_ = false;                        // GUARDED_BY(mu_)
  std::string relayStatus_ = "connecting";   // GUARDED_BY(mu_)
  RelaySender toRelay_;                      // GUARDED_BY(mu_)

  WakeSignal cardSignal_;

  std::mutex backgroundMu_;
  std::vector<std::thread> background_;  // GUARDED_BY(backgroundMu_)
};

}  // namespace qm
