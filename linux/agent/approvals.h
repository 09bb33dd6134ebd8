// Approvals: a sudo or polkit request that the checker hands to the agent
// over the control socket, shown to the phones until one approves or
// denies it. The conversation with the checker (Agent::serveApproval) and
// the phone's answer (Agent::answerApproval) meet in a pendingApproval.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/protocol.h"
#include "core/state.h"
#include "linux/agent/agent.h"

namespace qm {

// The texts the checker and the phone see.
namespace approvalText {
inline constexpr std::string_view kIncomplete = "incomplete approval request";
inline constexpr std::string_view kTooLong = "approval request too long";
inline constexpr std::string_view kLineBreaks = "approval request has line breaks";
inline constexpr std::string_view kBadTimeout = "approval request has an invalid timeout";
inline constexpr std::string_view kNoPhone = "no iPhone is paired";
inline constexpr std::string_view kNoRelay = "not connected to the relay";
inline constexpr std::string_view kNoAnswer = "No answer from your iPhone.";
inline constexpr std::string_view kNotConfirmed = "The computer didn't confirm the approval.";
inline constexpr std::string_view kRejected = "The computer rejected the approval.";
inline constexpr std::string_view kDenied = "Denied. It asks for the password instead.";
inline constexpr std::string_view kApproved = "Approved";
}  // namespace approvalText

// Checks an approval from the checker: present with id, nonce and title;
// id and nonce at most 100 bytes, title and detail at most 300 code points;
// no line breaks; expiresIn in 1 to 86400. The error's text is the first
// rule broken.
Status validateApproval(const std::optional<Approval>& approval);

// A phone's answer, handed from its command to the conversation.
struct ApprovalAnswer {
  std::string decision;  // "approve" or "deny"
  PairedDevice device;
  std::string signature;
};

// What the conversation's reader hands over: a message, or none for the
// end of the stream or a message that could not be read.
using CheckerEvent = std::optional<CheckerMessage>;

// One approval in flight. The two queues hold one item each and their
// writers never block: `answered` is set once under the agent's state lock,
// so at most one answer is ever put, and the conversation puts at most one
// verdict.
struct pendingApproval {
  Approval approval;  // expiresIn is the wait in force
  Time deadline;
  bool answered = false;  // GUARDED_BY(Agent::mu_)

  // Puts the phone's answer; false when one is there already.
  bool putAnswer(ApprovalAnswer answer);
  // Puts the checker's verdict; false when one is there already.
  bool putVerdict(CheckerMessage verdict);
  // Waits up to `limit` of real time for the verdict. None on time-out or
  // once the conversation has ended without giving one.
  std::optional<CheckerMessage> takeVerdict(Duration limit);

  // For the conversation: hands a message from the checker over, waiting
  // while an earlier one is still untaken; false once the conversation has
  // ended.
  bool handOver(CheckerEvent event);
  // Ends the conversation: waiters wake up and nothing more is taken.
  void end();

  // What woke the conversation.
  struct Wakeup {
    std::optional<ApprovalAnswer> answer;
    std::optional<CheckerEvent> checker;
  };
  // Waits up to `limit` of real time for the phone's answer or something
  // from the checker and takes it; the checker's side first when both are
  // there. Both empty on time-out.
  Wakeup takeNext(Duration limit);
  // Waits up to `limit` of real time for something from the checker.
  std::optional<CheckerEvent> takeChecker(Duration limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ApprovalAnswer> answers_;    // GUARDED_BY(mu_)
  std::optional<CheckerMessage> verdicts_;   // GUARDED_BY(mu_)
  std::optional<CheckerEvent> fromChecker_;  // GUARDED_BY(mu_)
  bool ended_ = false;                       // GUARDED_BY(mu_)
};

}  // namespace qm
