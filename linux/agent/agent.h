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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "core/auth.h"
#include "core/crypto.h"
#include "core/protocol.h"
#include "core/state.h"
#include "linux/agent/password_store.h"
#include "linux/agent/relay.h"
#include "linux/agent/screen.h"

namespace qm {

// The family of refusals that carry their own status (400, 409 or 500, in
// code()) and a sentence for the phone (the message).
extern const ErrorType requestError;
Error newRequestError(int status, std::string message);

// 64 to 200 hexadecimal digits of either case: a push token worth storing.
bool pushTokenValid(std::string_view token);
// Exactly 64 lower-case hexadecimal digits: a lock-screen card id.
bool cardIdValid(std::string_view id);

// A wake-up queue with room for one: Notify never blocks (a pending wake-up
// already says everything a second one would), and the single reader takes
// it.
class WakeSignal {
 public:
  void notify();
  // Takes a pending wake-up; false when none is pending.
  bool tryTake();
  // Waits up to `timeout` of real time for a wake-up and takes it.
  bool waitFor(std::chrono::nanoseconds timeout);
  // Waits for a wake-up until `clock` reaches `deadline`, and takes it;
  // false when the deadline came first.
  bool waitUntil(const Clock& clock, Time deadline);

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

// The real-time limits of an approval's conversation (approvals.cc).
// Tests shorten them; the approval's own deadline follows the agent's
// clock instead.
struct ApprovalTimes {
  Duration write = std::chrono::seconds(5);     // each message to the checker
  Duration verdict = std::chrono::seconds(10);  // the checker's verdict on an approve
  Duration answer = std::chrono::seconds(15);   // the approving phone's wait for it
  // How often the conversation looks at the clock for its deadline.
  Duration deadlinePoll = std::chrono::milliseconds(250);
};

// What an Agent is built with besides its state and backends; tests
// replace the clock, the file system and the log.
struct AgentOptions {
  const Clock* clock = nullptr;  // the system clock when null
  FileSystem* fs = nullptr;      // the real file system when null
  LogSink log;                   // standard error when empty
  std::string userName;          // the login name; looked up when empty
  ApprovalTimes approvalTimes;
};

class ControlConnection;     // control.h
struct pendingApproval;      // approvals.h
class ApprovalConversation;  // approvals.cc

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
  // The same for the requests that never wait long, hellos and status
  // commands, which the relay link answers on its connection's thread;
  // nothing for any other request, which is then left untouched.
  std::optional<Answer> answerAtOnce(std::string_view path, std::string_view body);

  Result<PairResponse> pair(std::string_view body);
  Result<HelloResponse> hello(std::string_view body);
  Result<CommandResponse> command(std::string_view body);
  Result<CommandResponse> command(const CommandRequest& request);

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
  // The same for the relay's queueing writer.
  void setRelayPoster(RelayPoster poster);
  // Wakes the lock-screen card task; never blocks.
  void cardChanged();
  WakeSignal& cardSignal() { return cardSignal_; }
  // The clock the agent was built with; its tasks take their time from it.
  const Clock& clock() const { return clock_; }

  // --- Approvals (approvals.cc) ---------------------------------------------

  // The whole conversation of one "approval" control command with the
  // checker on `conn`, which it owns until it returns; `approval` is the
  // request's, absent when it carried none.
  void serveApproval(ControlConnection& conn, const std::optional<Approval>& approval);
  // "no iPhone is paired" or "not connected to the relay", else success.
  Status phoneReachable();
  // The approvals not yet answered whose deadline is ahead, each with
  // expiresIn the seconds left rounded up; in no particular order.
  std::vector<Approval> waitingApprovals();
  // A phone's "approve" or "deny" command.
  Result<CommandResponse> answerApproval(const CommandRequest& request);
  // Asks the relay to push a notification to the phones that do not show
  // the lock-screen card, without waiting for the write; a failed write is
  // logged.
  void notifyPhones(int64_t expiresIn);

  // --- Lock-screen card (card.cc) -------------------------------------------

  // The card as it should look now; none when no paired phone has a valid
  // card id.
  std::optional<Card> currentCard();

  // --- Control socket operations (control.cc) --------------------------------

  struct Invite {
    std::string url;  // the invite's link form
    Time expires;     // end of the pairing window
  };
  // Starts a pairing window and builds its invite.
  Invite pairInvite();
  statusInfo status();
  // Removes the device whose id is `nameOrId` exactly or, failing that,
  // whose name equals it ignoring case, and drops the keyring copy of the
  // password when every remaining phone opens its own sealed copy. Takes
  // passwordMu_, then mu_. Returns the removed device.
  Result<PairedDevice> unpair(std::string_view nameOrId);
  // The phones allowed to approve, with their ids and no id hashes.
  Approvers approvers();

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
  // Writes one line to the agent's log.
  void log(std::string_view line) const { log_(line); }
  // A copy of the state as it is now.
  State state() const;
  uint64_t passwordGeneration() const;

 private:
  // An answer's record, or its error as a status and a message for the phone.
  Answer answerFor(Result<std::string> answer);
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
  void resealOpened(const std::string& deviceId, const SecretString& password, uint64_t generation);
  void sealMissing(const SecretString& password, uint64_t generation);
  void sealFromKeyring();
  void dropPlainCopy();

  void startBackground(std::function<void()> task);

  // REQUIRES: passwordMu_ held; takes mu_. The removed device, and whether
  // the keyring copy is no longer needed.
  Result<std::pair<PairedDevice, bool>> removeDevice(std::string_view nameOrId);
  // Registers a copy of `approval` with the wait in force as its expiresIn
  // and its deadline that far ahead, replacing an approval with the same id,
  // and wakes the card task.
  std::shared_ptr<pendingApproval> registerApproval(const Approval& approval);
  // Removes `entry` from approvals_ when it is still the one registered
  // under `id` (a later approval with the same id replaces it), and wakes
  // the card task.
  void removeApproval(const std::string& id, const std::shared_ptr<pendingApproval>& entry);
  // serveApproval's steps after registration live there.
  friend class ApprovalConversation;

  const Clock& clock_;
  FileSystem& fs_;
  const LogSink log_;
  const std::string userName_;
  Screen& screen_;
  PasswordStore& passwords_;
  Authenticator auth_;

  std::mutex passwordMu_;  // taken before mu_, never while holding it
  mutable std::mutex mu_;
  State state_;                             // GUARDED_BY(mu_)
  uint64_t passwordGeneration_ = 0;         // GUARDED_BY(mu_)
  bool busy_ = false;                       // GUARDED_BY(mu_)
  std::string relayStatus_ = "connecting";  // GUARDED_BY(mu_)
  RelaySender toRelay_;                     // GUARDED_BY(mu_)
  RelayPoster postToRelay_;                 // GUARDED_BY(mu_)
  // Approvals in flight by id.
  std::map<std::string, std::shared_ptr<pendingApproval>> approvals_;  // GUARDED_BY(mu_)
  const ApprovalTimes approvalTimes_;

  WakeSignal cardSignal_;

  std::mutex backgroundMu_;
  std::vector<std::thread> background_;  // GUARDED_BY(backgroundMu_)
};

}  // namespace qm
