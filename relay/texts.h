// What the relay says to phones and computers when it answers for itself.
// Phones show these texts to their user as they are.
#pragma once

#include <string>
#include <string_view>

namespace qm::relay::text {

// Like the others, a view of a string literal, valid for the whole run and passed around without a
// copy. It speaks of a computer with no link at all; kDisconnected speaks of a link lost while a
// request was waiting.
inline constexpr std::string_view kNotConnected =
    "That computer isn't connected to the relay right now. Make sure it's on and online, then try "
    "again.";
// Says nothing about the link being gone, just that time ran out, hence the hint about sleep.
inline constexpr std::string_view kNoAnswer =
    "The computer didn't answer in time. Make sure it's awake and online, then try again.";
inline constexpr std::string_view kDisconnected =
    "The computer disconnected before it answered. Try again in a moment.";
inline constexpr std::string_view kBadAnswer =
    "The computer sent an answer the relay couldn't read.";
// About requests still waiting for one computer, where the two rate limit texts are about how fast
// requests come.
inline constexpr std::string_view kBusy =
    "That computer has too many requests waiting. Try again in a moment.";
inline constexpr std::string_view kShuttingDown = "The relay is restarting. Try again in a moment.";
inline constexpr std::string_view kTooLarge = "That request is too large for the relay.";
inline constexpr std::string_view kMethod =
    "The relay accepts only POST requests from the iPhone here.";
inline constexpr std::string_view kContentType =
    "The iPhone's request must be JSON (content type application/json).";
inline constexpr std::string_view kRateLimited =
    "Too many requests from this network. Wait a moment and try again.";
inline constexpr std::string_view kComputerRateLimited =
    "That computer is getting too many requests right now. Wait a moment and try again.";
// Concerns new ids alone and suggests a longer wait than kRateLimited does.
inline constexpr std::string_view kTooManyRegistrations =
    "Too many new computers registered from this network. Try again later.";
inline constexpr std::string_view kNotFound = "There's nothing at this address on the relay.";
inline constexpr std::string_view kBadMachineId = "That isn't a valid computer id.";
inline constexpr std::string_view kBadRequest = "The relay couldn't read that request.";
inline constexpr std::string_view kNeedsWebSocket =
    "The computer must connect to this address with a WebSocket.";
inline constexpr std::string_view kNoSecret =
    "The computer didn't send its relay secret (Authorization: Bearer).";
// The case Admission::kRejected describes. Waiting doesn't change a bound secret, so the text
// doesn't suggest trying again.
inline constexpr std::string_view kWrongSecret =
    "This computer id is registered on the relay with a different secret.";
// Speaks of one computer's check going wrong; kStoreUnavailable says that no computer can be
// checked or registered for now.
inline constexpr std::string_view kStoreFailed =
    "The relay couldn't check this computer's registration. Try again later.";
inline constexpr std::string_view kStoreUnavailable =
    "The relay can't register or check computers right now. Try again in a few minutes.";

// An ErrorResponse body carrying `message`.
std::string errorBody(std::string_view message);

}  // namespace qm::relay::text
