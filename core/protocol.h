// The records that cross a process boundary, with their JSON forms.
//
// Writers emit keys in declaration order. Readers accept any order, ignore
// unknown keys, read a missing key or null as the empty value, and refuse a
// value of the wrong JSON type. std::optional marks keys whose absence means
// something different from their empty value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace qm {

// Action texts of CommandRequest.
namespace action {
inline constexpr std::string_view unlock = "unlock";
inline constexpr std::string_view lock = "lock";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view approve = "approve";
inline constexpr std::string_view deny = "deny";
inline constexpr std::string_view setWait = "setWait";
}  // namespace action

// Each record has
//   std::string toJSON() const;                      // compact
//   static Result<T> FromJSON(std::string_view text);
// declared through this macro to keep the list readable.
#define QM_JSON_RECORD(T)                           \
  std::string toJSON() const;                       \
  static Result<T> fromJSON(std::string_view text); \
  friend bool operator==(const T&, const T&) = default

// --- Phone requests and answers -------------------------------------------

struct PairRequest {
  std::string deviceId;
  std::string deviceName;
  std::string publicKey;    // base64 text
  std::string proof;        // base64 text
  std::string passwordKey;  // base64 text, omitted when empty
  QM_JSON_RECORD(PairRequest);
};

struct PairResponse {
  std::string machineId;
  std::string machineName;
  QM_JSON_RECORD(PairResponse);
};

struct HelloRequest {
  std::string deviceId;
  std::optional<std::string> pushToken;  // absent: keep; empty: clear
  std::optional<std::string> cardId;     // absent: keep; empty: clear
  QM_JSON_RECORD(HelloRequest);
};

struct Approval {
  std::string id;
  std::string title;
  std::string detail;
  std::string nonce;
  int64_t expiresIn = 0;
  QM_JSON_RECORD(Approval);
};

struct SealedPasswordChallenge {
  std::string sealKey;     // base64 text
  std::string sessionKey;  // base64 text
  QM_JSON_RECORD(SealedPasswordChallenge);
};

struct HelloResponse {
  std::string machineId;
  std::string machineName;
  std::string nonce;
  std::optional<bool> locked;       // absent when the lock state is unknown
  std::vector<Approval> approvals;  // omitted when empty
  bool wantsPasswordKey = false;    // omitted when false
  std::optional<SealedPasswordChallenge> sealedPassword;
  int64_t approvalWait = 0;  // omitted when 0
  QM_JSON_RECORD(HelloResponse);
};

struct WrappedKey {
  std::string key;  // base64 text: the phone's ephemeral public key
  std::string box;  // base64 text: nonce, ciphertext, tag
  QM_JSON_RECORD(WrappedKey);
};

struct CommandRequest {
  std::string deviceId;
  std::string action;
  std::string nonce;
  std::string signature;    // base64 text
  std::string approvalId;   // omitted when empty
  std::string passwordKey;  // omitted when empty
  std::optional<WrappedKey> wrappedKey;
  int64_t wait = 0;  // omitted when 0

  // True when the request is proven by the v2 text: it carries a password
  // key or a wrapped key.
  bool carriesPasswordKeys() const { return !passwordKey.empty() || wrappedKey.has_value(); }
  QM_JSON_RECORD(CommandRequest);
};

struct CommandResponse {
  bool ok = false;
  bool locked = false;
  std::string message;
  QM_JSON_RECORD(CommandResponse);
};

struct ErrorResponse {
  std::string error;
  QM_JSON_RECORD(ErrorResponse);
};

// --- Relay frames ----------------------------------------------------------

struct RelayRequest {
  std::string id;
  std::string path;
  std::string body;
  QM_JSON_RECORD(RelayRequest);
};

struct RelayResponse {
  std::string id;
  int64_t status = 0;
  std::string body;
  QM_JSON_RECORD(RelayResponse);
};

struct Notify {
  std::string machineName;
  std::vector<std::string> pushTokens;
  int64_t expiresIn = 0;  // omitted when 0
  QM_JSON_RECORD(Notify);
};

struct RelayNotification {
  Notify notify;
  QM_JSON_RECORD(RelayNotification);
};

// Keys in alphabetical order.
struct CardWaiting {
  std::string detail;
  int64_t expiresIn = 0;
  std::string id;
  std::string title;
  QM_JSON_RECORD(CardWaiting);
};

// Keys in alphabetical order; `approvals` is always written ([] when none).
struct Card {
  std::vector<CardWaiting> approvals;
  std::vector<std::string> cards;
  std::optional<bool> locked;

  // Equal lists element by element and the same `locked`, absent included.
  bool sameAs(const Card& other) const { return *this == other; }
  QM_JSON_RECORD(Card);
};

struct RelayCard {
  Card card;
  QM_JSON_RECORD(RelayCard);
};

inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";

// --- Pairing invite --------------------------------------------------------

inline constexpr std::string_view kInvitePrefix = "quillmoor://pair?d=";

struct PairingInvite {
  int64_t v = 2;
  std::string machineId;
  std::string machineName;
  std::string platform;
  std::string relay;
  std::string token;
  bool wantsPasswordKey = false;  // omitted when false

  // "quillmoor://pair?d=" + base64url (no padding) of the compact JSON.
  std::string url() const;
  // The inverse of url().
  static Result<PairingInvite> fromURL(std::string_view url);
  QM_JSON_RECORD(PairingInvite);
};

// --- Control socket --------------------------------------------------------

struct ControlRequest {
  std::string command;
  std::string argument;  // omitted when empty
  std::optional<Approval> approval;
  QM_JSON_RECORD(ControlRequest);
};

struct deviceInfo {
  std::string id;
  std::string name;
  std::string key;  // fingerprint, omitted when empty
  Time pairedAt;
  std::optional<Time> lastUsedAt;
  bool passwordSealed = false;  // omitted when false
  bool openedSealed = false;    // omitted when false
  QM_JSON_RECORD(deviceInfo);
};

struct statusInfo {
  std::string machineName;
  std::string machineId;
  std::string relay;
  std::string relayStatus;
  std::string screen;
  std::optional<bool> locked;
  std::string lockError;  // omitted when empty
  bool passwordNeeded = false;
  bool passwordSaved = false;
  bool passwordInKeyring = false;  // omitted when false
  bool pairing = false;
  // Written as null when no phone is paired.
  std::vector<deviceInfo> devices;
  // How long approvals wait for the phone, in seconds; omitted when 0 (an
  // agent that does not say).
  int64_t approvalWait = 0;
  QM_JSON_RECORD(statusInfo);
};

struct Approver {
  std::string id;      // omitted when empty
  std::string idHash;  // omitted when empty
  std::string name;
  Bytes publicKey;
  std::optional<Time> pairedAt;
  QM_JSON_RECORD(Approver);
};

// Also the content of the approvers file (ToIndentedJSON).
struct Approvers {
  std::string machineId;
  std::string machineName;
  std::vector<Approver> devices;

  // The approver with this device id, by the id's hash (findKey); nullptr
  // for an empty id or when none matches.
  const Approver* find(std::string_view deviceId) const;
  // The first approver, in list order, whose key equals `hash`: its idHash
  // when set, else deviceIDHash of its id. nullptr when none matches.
  const Approver* findKey(std::string_view hash) const;
  // A copy in which every approver has idHash (kept when set, else computed
  // from id) and no id: the form written to the approvers file.
  Approvers hashed() const;

  std::string toIndentedJSON() const;
  QM_JSON_RECORD(Approvers);
};

struct ControlResponse {
  std::string error;    // omitted when empty
  std::string message;  // omitted when empty
  std::string invite;   // omitted when empty
  Time expires;         // always written; the zero time when unused
  std::optional<statusInfo> status;
  std::optional<Approvers> approvers;
  QM_JSON_RECORD(ControlResponse);
};

// Every key is omitted when empty, except `accepted`, which is written when
// present, false included.
struct CheckerMessage {
  bool waiting = false;
  std::string decision;
  std::string deviceId;
  std::string signature;
  std::optional<bool> accepted;
  std::string error;
  int64_t expiresIn = 0;
  QM_JSON_RECORD(CheckerMessage);
};

#undef QM_JSON_RECORD

}  // namespace qm
