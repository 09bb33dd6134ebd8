// The server's side of WebSocket framing, for computers' long-lived links:
// reads the client's masked frames into whole messages and control frames,
// and writes the server's unmasked frame headers. It holds only a frame or
// message that is still arriving, so an idle link costs a few bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::relay::framing {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the relay sends or reads.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
// A close frame without a code; never sent in a close frame itself.
inline constexpr uint16_t kCloseNoCode = 1005;
inline constexpr uint16_t kCloseBadData = 1007;
inline constexpr uint16_t kClosePolicy = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;

// A close frame's reason fits its 125-byte payload with the 2-byte code.
inline constexpr size_t kMaxCloseReason = 123;
inline constexpr size_t kMaxControlPayload = 125;
inline constexpr size_t kMaxHeader = 10;

// One thing read from the client.
struct Event {
  enum class Kind {
    kText,    // a whole text message, valid UTF-8
    kBinary,  // a whole binary message
    kPing,
    kPong,
    kClose,   // `code` (kCloseNoCode when the frame had none) and `payload` the reason
    kFailed,  // the client broke the framing: close with `code`; `payload` says why
  };
  Kind kind;
  // Valid until the next call to feed, and while the bytes it was fed
  // stay untouched.
  std::string_view payload;
  uint16_t code = 0;
};

class FrameReader {
 public:
  // `maxMessage`: the largest message, all its fragments together.
  explicit FrameReader(size_t maxMessage) : maxMessage_(maxMessage) {}

  // Reads from the front of `input` up to the end of the next message or
  // control frame and returns it, with `input` advanced past what was
  // read; nullopt when `input` ran out first (what arrived is kept for the
  // next call). Unmasks `input` in place, so that a message that arrived
  // whole in one frame is returned without a copy. After a kFailed event
  // every later call returns nullopt.
  std::optional<Event> feed(std::span<char>& input);

  // Whether nothing of a frame or message is held.
  bool idle() const { return headerLength_ == 0 && !inFrame_ && !inMessage_; }

 private:
  Event fail(uint16_t code, std::string_view why);
  // Takes in the complete frame header at `header`; nullopt when the frame
  // may follow what came before, the failure otherwise.
  std::optional<Event> startFrame(const uint8_t* header);
  std::optional<Event> finishFrame(std::string_view payload);
  void releaseDelivered();

  size_t maxMessage_;
  std::array<uint8_t, 14> header_{};
  uint8_t headerLength_ = 0;
  bool inFrame_ = false;
  bool failed_ = false;
  bool fin_ = false;
  // The buffer the last event was read from, which the next call empties.
  std::string* delivered_ = nullptr;
  Opcode frameOpcode_ = Opcode::kContinuation;
  std::array<uint8_t, 4> mask_{};
  uint8_t maskOffset_ = 0;
  uint64_t remaining_ = 0;
  // A message whose frames are still arriving: its kind and what came.
  bool inMessage_ = false;
  Opcode messageOpcode_ = Opcode::kText;
  std::string message_;
  // A control frame split between reads.
  std::string control_;
};

// Writes the header of one unmasked, final frame carrying `payloadSize`
// bytes into `out`; returns its length.
size_t encodeHeader(std::array<uint8_t, kMaxHeader>& out, Opcode opcode, size_t payloadSize);

// The payload of a close frame: the code and as much of `reason` as fits,
// cut on a character boundary.
std::string closePayload(uint16_t code, std::string_view reason);

}  // namespace qm::relay::framing
