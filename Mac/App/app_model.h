// AppModel: the Mac app's one central object, playing the part the Linux
// agent plays. It holds the computer's identity (the id and settings in the
// user defaults, the relay secret in the keychain), the paired phones and
// the saved password's mirror; it starts the relay connection, the timers
// and the observers; it answers the phone's pair, hello and command
// requests; and it keeps the log of recent events the menu shows.
//
// Every field is read and written on the main thread only. The waits
// (typing, polling the lock, checking the password with the directory
// service, sending) are coroutines that resume there, so the model needs no
// locks; they let other requests, ticks and menu actions run in between,
// and the steps below re-read what such a wait may have changed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Mac/App/control_socket.h"
#include "Mac/App/devices.h"
#include "Mac/App/keychain_store.h"
#include "Mac/App/loop.h"
#include "Mac/App/password_dialog.h"
#include "Mac/App/platform.h"
#include "Mac/App/relay_connection.h"
#include "Mac/App/screen.h"
#include "Mac/App/stream.h"
#include "base/clock.h"
#include "base/error.h"
#include "core/auth.h"
#include "core/protocol.h"

namespace qm::mac {

// Errors answered to the phone with their own status (400, 403, 409) and
// logged.
extern const ErrorType requestError;
Error newRequestError(int status, std::string message);

struct LogEntry {
  std::string id;  // a random UUID
  Time date;
  std::string text;
  bool isError = false;
};

// The user-defaults keys.
namespace defaultsKey {
inline constexpr std::string_view machineId = "machineId";
inline constexpr std::string_view relayURL = "relayURL";
inline constexpr std::string_view pairedDevices = "pairedDevices";
inline constexpr std::string_view keepAwakeOnPower = "keepAwakeOnPower";
inline constexpr std::string_view fillsPasswordDialogs = "fillsPasswordDialogs";
inline constexpr std::string_view approvalWait = "approvalWait";
inline constexpr std::string_view didSetUpLoginItem = "didSetUpLoginItem";
}  // namespace defaultsKey

// The texts the checker and the phone see about approvals.
namespace approvalText {
inline constexpr std::string_view kInvalid = "invalid approval request";
inline constexpr std::string_view kNoPhone = "no iPhone is paired";
inline constexpr std::string_view kNoRelay = "not connected to the relay";
inline constexpr std::string_view kNoAnswer = "No answer from your iPhone.";
inline constexpr std::string_view kNotConfirmed = "Your Mac didn't confirm the approval.";
inline constexpr std::string_view kApproved = "Approved";
inline constexpr std::string_view kDenied = "Denied. It asks for the password instead.";
inline constexpr std::string_view kFilled = "Approved. Filled in your password.";
inline constexpr std::string_view kDialogDenied = "Denied. Closed the dialog.";
}  // namespace approvalText

// A command or a dialog fill is already running.
inline constexpr std::string_view kBusyText = "Your Mac is still busy with the previous request.";

// The password dialog offered to the phones (at most one).
struct DialogRequest {
  FoundDialog dialog;
  Approval approval;  // made by the Mac from the dialog
  Time deadline;
  bool answered = false;  // approved; set before the password is typed
};

// An approval from the checker is refused unless its id, nonce and title are
// not empty; its title and detail have at most kMaxApprovalText characters
// (user-perceived) and no line break (U+000A to U+000D, U+0085, U+2028,
// U+2029); and its expiresIn is 1 to 86400.
inline constexpr size_t kMaxApprovalText = 300;
bool validApproval(const std::optional<Approval>& approval);

// One sudo approval in flight: what the checker asked, and the events its
// conversation takes in order.
struct PendingApproval {
  struct Event {
    enum class Kind { kAnswer, kChecker, kTimeout };
    Kind kind = Kind::kTimeout;
    // kAnswer: the phone's action ("approve" or "deny"), the phone, and the
    // signature ("" for a deny).
    std::string action;
    MacDevice device;
    std::string signature;
    // kChecker: the line parsed, or nothing for the end of the checker's
    // lines or a line that does not parse.
    std::optional<CheckerMessage> checker;
    bool checkerHasError = false;  // the line has an "error" key, even ""
  };

  explicit PendingApproval(asio::any_io_executor executor) : events(executor), verdict(executor) {}

  // Resumes the approve waiting in `verdict`, once; later calls do nothing.
  void resumeVerdict(std::optional<CheckerMessage> message) {
    if (verdict.finished()) return;
    if (message) verdict.post(std::move(*message));
    verdict.finish();
  }

  Approval approval;  // expiresIn is the Mac's approvalWait
  Time deadline;
  Stream<Event> events;
  bool answered = false;
  // The checker's verdict for an approve; finished empty for none.
  Stream<CheckerMessage> verdict;
  bool verdictHasError = false;  // the verdict's line has an "error" key
  // The conversation has ended: its companion tasks stop.
  bool finished = false;
};

class AppModel {
 public:
  static constexpr size_t kMaxLog = 30;
  static constexpr Duration kRefreshInterval = std::chrono::seconds(3);
  static constexpr Duration kCardInterval = std::chrono::seconds(1);
  static constexpr Duration kSecretRetry = std::chrono::seconds(30);
  static constexpr std::string_view kAssertionType = "PreventUserIdleSystemSleep";
  static constexpr uint32_t kAssertionOn = 255;
  // How long an approve waits for the checker's verdict.
  static constexpr Duration kVerdictWait = std::chrono::seconds(10);

  // Reads the identity and settings in the order the app builds them.
  // `platform`'s objects must outlive the model.
  explicit AppModel(Platform& platform);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // --- Start-up, relay and timers ---
  // Once, when launching has finished: the relay, the first-run login item,
  // the saved password's check, the 3 s refresh and the 1 s card timer.
  void start();
  void connectRelay();
  // The relay secret from the keychain, made and stored on first use.
  std::optional<std::string> relaySecret();
  void refresh();
  // Told at the end of every refresh (the sudo setup recomputes its state).
  std::function<void()> onRefresh;
  // Entry points the platform calls: the workspace's did-wake notification
  // and a network path update whose status is satisfied.
  void onWake();
  void onNetworkSatisfied();

  // --- Log ---
  void appendLog(std::string text, bool isError);
  // Told of every new entry (the simulator prints them).
  std::function<void(const LogEntry&)> onLog;

  // --- Pairing and devices ---
  void startPairing();
  void stopPairing();
  void saveDevices();
  void touchDevice(std::string_view deviceId);

  // --- Requests from the phone ---
  struct Answer {
    int status = 0;
    std::string body;
  };
  Task<Answer> handleRequest(std::string path, std::string body);
  void sendCard();
  std::vector<Approval> waitingApprovals() const;

  // --- Approvals and the control socket ---
  // The checker's "approval" command: the conversation on `connection`,
  // until it is over.
  Task<void> serveApprovalRequest(std::optional<Approval> approval,
                                  std::shared_ptr<Connection> connection);
  // The phone's approve and deny.
  Task<Result<CommandResponse>> answerApproval(CommandRequest request);
  // Every second: offers a newly found password dialog to the phones and
  // drops the offer of one that went away or expired.
  void checkDialogs();
  const std::optional<DialogRequest>& dialogRequest() const { return dialogRequest_; }
  PasswordDialog& passwordDialog() { return passwordDialog_; }
  // Tells the phones without a lock-screen card that an approval waits.
  void notifyPhones();
  // Serves one connection of the control socket: one request.
  Task<void> serveControl(std::shared_ptr<Connection> connection);
  // The "approvers" answer: the confirmed phones, in pairing order.
  Task<Result<Approvers>> approversList();
  const std::map<std::string, std::shared_ptr<PendingApproval>>& approvals() const {
    return approvals_;
  }
  const ControlSocket* controlSocket() const { return controlSocket_.get(); }

  // --- Saved password and trust ---
  // The menu's save: a message to show under the field, or nothing.
  Task<std::optional<std::string>> savePassword(std::string password);
  Task<void> confirmDevice(std::string deviceId);
  void removeDevice(std::string_view deviceId);
  void removePassword();
  Task<void> verifySavedPassword();
  // The password and its trusted list, or a RequestError.
  Task<Result<Contents>> verifiedContents();
  Task<Result<SecretString>> passwordFor(MacDevice device);

  // --- Settings, power and login item ---
  void setKeepAwakeOnPower(bool on);
  void setFillsPasswordDialogs(bool on);
  void setApprovalWait(int64_t seconds);
  bool onACPower() const;
  void updateSleepAssertion();
  void setLaunchAtLogin(bool enable);

  // --- State, as the menu reads it ---
  const std::string& machineId() const { return machineId_; }
  const std::string& machineName() const { return machineName_; }
  const std::string& relay() const { return relay_; }
  const std::vector<MacDevice>& devices() const { return devices_; }
  const RelayState& relayState() const { return relayState_; }
  bool hasPassword() const { return hasPassword_; }
  const std::optional<std::set<std::string>>& trustedDeviceIds() const { return trustedDeviceIds_; }
  const std::set<std::string>& devicesToConfirm() const { return devicesToConfirm_; }
  bool hasEventAccess() const { return hasEventAccess_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  const std::optional<PairingInvite>& invite() const { return invite_; }
  const std::optional<Time>& pairingExpiresAt() const { return pairingExpiresAt_; }
  const std::deque<LogEntry>& log() const { return log_; }
  bool keepAwakeOnPower() const { return keepAwakeOnPower_; }
  bool fillsPasswordDialogs() const { return fillsPasswordDialogs_; }
  int64_t approvalWait() const { return approvalWait_; }
  const std::optional<uint32_t>& sleepAssertion() const { return sleepAssertion_; }
  bool isBusy() const { return isBusy_; }
  const std::optional<RelayCard>& sentCard() const { return sentCard_; }
  RelayConnection* connection() { return connection_.get(); }
  Screen& screen() { return screen_; }
  Authenticator& authenticator() { return *authenticator_; }
  // False exactly when a password is saved, events may be posted, a phone is
  // paired and the relay is connected.
  bool needsAttention() const;

 private:
  class LoopClock : public Clock {
   public:
    explicit LoopClock(MainLoop& loop) : loop_(loop) {}
    Time now() const override { return loop_.now(); }
    void sleep(Duration) const override;
    bool waitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, Time,
                   const std::function<bool()>&) const override;

   private:
    MainLoop& loop_;
  };

  Task<Answer> route(const std::string& path, const std::string& body);
  Task<Result<std::string>> pair(const std::string& body);
  Result<std::string> hello(const std::string& body);
  Task<Result<std::string>> command(const std::string& body);
  Task<Result<CommandResponse>> carryOut(const CommandRequest& request, const MacDevice& device);
  Task<Result<CommandResponse>> unlock(const MacDevice& device);
  Task<CommandResponse> lock();

  std::optional<std::set<std::string>> loadTrustedIds();
  void reloadTrusted() { trustedDeviceIds_ = loadTrustedIds(); }
  // The trust list with `device` (re)added, written back with the same
  // password; a failure is logged.
  void trustInKeychain(const MacDevice& device);
  Task<Check> check(const SecretString& password);
  void onStateChange(const RelayState& state);
  std::vector<std::string> allDeviceIds() const;
  void startControlSocket();
  Task<Result<CommandResponse>> answerDialog(CommandRequest request, MacDevice phone);
  // After a dialog's answer: free hands, no offer, and the dialog now on
  // screen (if any) counted as handled.
  void dialogDone();

  Platform& p_;
  LoopClock clock_;
  ItemStore items_;
  Screen screen_;

  std::string machineId_;
  std::string machineName_;
  std::string relay_;
  std::vector<MacDevice> devices_;
  RelayState relayState_ = RelayState::offline("Starting\u2026");
  bool hasPassword_ = false;
  std::optional<std::set<std::string>> trustedDeviceIds_;
  std::set<std::string> devicesToConfirm_;
  bool hasEventAccess_ = false;
  bool launchAtLogin_ = false;
  std::optional<PairingInvite> invite_;
  std::optional<Time> pairingExpiresAt_;
  std::deque<LogEntry> log_;
  bool keepAwakeOnPower_ = true;
  bool fillsPasswordDialogs_ = true;
  int64_t approvalWait_ = 30;
  std::unique_ptr<Authenticator> authenticator_;  // made last, with machineId_
  std::unique_ptr<RelayConnection> connection_;
  std::optional<uint32_t> sleepAssertion_;
  bool started_ = false;
  bool isBusy_ = false;
  std::optional<RelayCard> sentCard_;
  std::unique_ptr<ControlSocket> controlSocket_;
  std::map<std::string, std::shared_ptr<PendingApproval>> approvals_;
  PasswordDialog passwordDialog_;
  std::optional<DialogRequest> dialogRequest_;
  std::optional<Element> askedDialog_;  // the window last offered or handled
  // Reset first thing in the destructor: timers, retries and observers that
  // outlive the model find it expired and do nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qm::mac
