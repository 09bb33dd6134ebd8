/*
 * Turns the client's byte stream into Events and builds the headers and close payloads going the
 * other way. feed gathers a frame header, startFrame checks it against the message in progress,
 * feed unmasks the payload, and finishFrame makes the event. All progress lives in FrameReader, so
 * the input may be cut at any byte. A payload is viewed in the input itself when it arrived whole,
 * else in a buffer that the next feed empties.
 */
#include "relay/websocket_codec.h"

#include <algorithm>

#include "base/unicode.h"

namespace qm::relay::framing {

namespace {

// Control opcodes are those with bit 3 set: 0x9 has it, 0x2 doesn't.
bool isControl(Opcode op) { return (static_cast<uint8_t>(op) & 0x8) != 0; }

// The size of the header whose second byte is `b1`.
size_t headerSize(uint8_t b1) {
  // For 0xFE the length field is 126 and the mask bit is set: 2 + 4 + 2 = 8 bytes. The largest
  // result, 14, is the size of header_.
  uint8_t len7 = b1 & 0x7F;
  size_t size = 2 + ((b1 & 0x80) != 0 ? 4 : 0);
  if (len7 == 126) size += 2;
  if (len7 == 127) size += 8;
  return size;
}

// `n` is at most 8, or the first bytes would be shifted out. The bytes 0x01 0x2C give 300.
uint64_t readBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Codes a peer may send: the ones defined for the protocol and the ranges
// left to libraries and applications. 1005 and 1006 only ever stand for a
// missing code; they never travel.
bool validCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

void take(std::span<char>& input, size_t n) { input = input.subspan(n); }

}  // namespace

// The event keeps `why` as a view, so it must be a literal or something that lives as long.
Event FrameReader::fail(uint16_t code, std::string_view why) {
  failed_ = true;
  return Event{Event::Kind::kFailed, why, code};
}

// Called at the start of the next feed, not right after the event, whose payload still points into
// the buffer. Skipping it would append the next message to the old one.
void FrameReader::releaseDelivered() {
  if (delivered_ == nullptr) return;
  // A large message must not leave its capacity behind on an idle link.
  delivered_->clear();
  delivered_->shrink_to_fit();
  delivered_ = nullptr;
}

std::optional<Event> FrameReader::startFrame(const uint8_t* header) {
  uint8_t b0 = header[0];
  uint8_t b1 = header[1];
  // These bits have a meaning only under a negotiated extension, and none is handled here.
  if ((b0 & 0x70) != 0) return fail(kCloseProtocolError, "reserved bits set");
  if ((b1 & 0x80) == 0) return fail(kCloseProtocolError, "unmasked frame from the client");
  auto opcode = static_cast<Opcode>(b0 & 0x0F);
  bool fin = (b0 & 0x80) != 0;
  uint64_t length = b1 & 0x7F;
  size_t pos = 2;
  if (length == 126) {
    length = readBigEndian(header + 2, 2);
    pos = 4;
    // Each length has one valid encoding: 100 sent in the two-byte form is refused.
    if (length < 126) return fail(kCloseProtocolError, "length not in its shortest form");
  } else if (length == 127) {
    length = readBigEndian(header + 2, 8);
    pos = 10;
    if ((length >> 63) != 0) return fail(kCloseProtocolError, "length out of range");
    if (length <= 0xFFFF) return fail(kCloseProtocolError, "length not in its shortest form");
  }
  switch (opcode) {
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      // Control frames may come between the fragments of a message, so this branch leaves
      // inMessage_ alone.
      if (!fin) return fail(kCloseProtocolError, "fragmented control frame");
      if (length > kMaxControlPayload) {
        return fail(kCloseProtocolError, "control frame over 125 bytes");
      }
      break;
    case Opcode::kText:
    case Opcode::kBinary:
      if (inMessage_) return fail(kCloseProtocolError, "new message inside a fragmented one");
      // Refused on the announced length, before any of the payload is stored.
      if (length > maxMessage_) return fail(kCloseTooBig, "message too big");
      inMessage_ = true;
      messageOpcode_ = opcode;
      break;
    case Opcode::kContinuation:
      if (!inMessage_) return fail(kCloseProtocolError, "continuation without a message");
      // message_ never grows past maxMessage_, so the subtraction can't wrap, while adding a huge
      // `length` could. With a limit of 1000 and 900 held, 101 more is too much.
      if (length > maxMessage_ - message_.size()) return fail(kCloseTooBig, "message too big");
      break;
    default:
      return fail(kCloseProtocolError, "unknown opcode");
  }
  frameOpcode_ = opcode;
  fin_ = fin;
  remaining_ = length;
  // The mask is the last four bytes of the header, right after the length.
  std::copy_n(header + pos, 4, mask_.begin());
  maskOffset_ = 0;
  inFrame_ = true;
  return std::nullopt;
}

std::optional<Event> FrameReader::finishFrame(std::string_view payload) {
  switch (frameOpcode_) {
    case Opcode::kPing:
      return Event{Event::Kind::kPing, payload};
    case Opcode::kPong:
      return Event{Event::Kind::kPong, payload};
    case Opcode::kClose: {
      if (payload.empty()) return Event{Event::Kind::kClose, {}, kCloseNoCode};
      if (payload.size() == 1) return fail(kCloseProtocolError, "close frame of one byte");
      auto code =
          static_cast<uint16_t>(readBigEndian(reinterpret_cast<const uint8_t*>(payload.data()), 2));
      if (!validCloseCode(code)) return fail(kCloseProtocolError, "close code not allowed");
      std::string_view reason = payload.substr(2);
      if (!unicode::validUTF8(reason)) return fail(kCloseBadData, "close reason not UTF-8");
      return Event{Event::Kind::kClose, reason, code};
    }
    default:
      break;
  }
  // Reached only by the final frame of a message. Its kind comes from messageOpcode_, since the
  // last fragment's own opcode is kContinuation.
  inMessage_ = false;
  if (messageOpcode_ == Opcode::kBinary) return Event{Event::Kind::kBinary, payload};
  // Checked on the whole message, because a character may be split between two fragments.
  if (!unicode::validUTF8(payload)) return fail(kCloseBadData, "text message not UTF-8");
  return Event{Event::Kind::kText, payload};
}

std::optional<Event> FrameReader::feed(std::span<char>& input) {
  if (failed_) return std::nullopt;
  releaseDelivered();
  for (;;) {
    if (!inFrame_) {
      const uint8_t* header = nullptr;
      // The quick path: the whole header lies in `input` and no part of it was gathered earlier.
      if (headerLength_ == 0 && input.size() >= 2) {
        size_t need = headerSize(static_cast<uint8_t>(input[1]));
        if (input.size() >= need) {
          header = reinterpret_cast<const uint8_t*>(input.data());
          take(input, need);
        }
      }
      if (header == nullptr) {
        // The header is split between reads: gather it here.
        while (headerLength_ < 2 && !input.empty()) {
          header_[headerLength_++] = static_cast<uint8_t>(input[0]);
          take(input, 1);
        }
        if (headerLength_ < 2) return std::nullopt;
        size_t need = headerSize(header_[1]);
        size_t n = std::min(need - headerLength_, input.size());
        std::copy_n(input.data(), n, header_.begin() + headerLength_);
        headerLength_ += static_cast<uint8_t>(n);
        take(input, n);
        if (headerLength_ < need) return std::nullopt;
        header = header_.data();
        // Reset now so the next frame starts afresh; the bytes in header_ stay for startFrame to
        // read.
        headerLength_ = 0;
      }
      if (auto failure = startFrame(header)) return failure;
    }

    // The minimum is taken in 64 bits, before narrowing to size_t. A frame without payload gives 0
    // and is finished at once.
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, input.size()));
    char* bytes = input.data();
    // maskOffset_ carries over between reads: after 5 bytes of a frame, the next read goes on with
    // mask_[1].
    for (size_t i = 0; i < n; ++i) {
      bytes[i] = static_cast<char>(bytes[i] ^ mask_[maskOffset_]);
      maskOffset_ = (maskOffset_ + 1) & 3;
    }
    take(input, n);
    remaining_ -= n;
    bool whole = remaining_ == 0;
    // Two buffers, so that a ping arriving between fragments doesn't mix with the message held so
    // far.
    std::string& held = isControl(frameOpcode_) ? control_ : message_;
    // A frame that arrived whole, starting a message it also ends, is
    // read where it lies.
    bool inPlace = whole && held.empty() && fin_ && frameOpcode_ != Opcode::kContinuation;
    if (!inPlace) held.append(bytes, n);
    if (!whole) return std::nullopt;
    inFrame_ = false;
    // A fragment that doesn't end its message yields no event; its bytes stay in message_ and the
    // next frame is read.
    if (!isControl(frameOpcode_) && !fin_) continue;
    if (!inPlace) delivered_ = &held;
    return finishFrame(inPlace ? std::string_view(bytes, n) : std::string_view(held));
  }
}

size_t encodeHeader(std::array<uint8_t, kMaxHeader>& out, Opcode opcode, size_t payloadSize) {
  // 0x80 marks the frame as final. The length bytes below leave their own top bit clear, which
  // means unmasked.
  out[0] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode));
  if (payloadSize < 126) {
    out[1] = static_cast<uint8_t>(payloadSize);
    return 2;
  }
  if (payloadSize <= 0xFFFF) {
    // A size of 300 is written as 126, 1, 44.
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payloadSize >> 8);
    out[3] = static_cast<uint8_t>(payloadSize);
    return 4;
  }
  out[1] = 127;
  // Widened first because the shifts go up to 56 bits, too far for a 32-bit size_t.
  auto size = static_cast<uint64_t>(payloadSize);
  for (size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(size >> (8 * (7 - i)));
  return 10;
}

std::string closePayload(uint16_t code, std::string_view reason) {
  if (reason.size() > kMaxCloseReason) {
    // reason[cut] is the first byte left out. If it continues a UTF-8 character, the cut moves
    // back to that character's start: with a two-byte character at 122 and 123, it ends up at 122.
    size_t cut = kMaxCloseReason;
    while (cut > 0 && (static_cast<uint8_t>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  std::string out;
  out.reserve(2 + reason.size());
  // High byte first, as finishFrame reads it: 1000 becomes 0x03 0xE8.
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

}  // namespace qm::relay::framing
