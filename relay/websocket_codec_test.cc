/*
 * Checks both directions of the WebSocket codec: the reader against frames built here byte by
 * byte, and the header and close payload writers against expected bytes. Reader cases run from a
 * table: frame descriptions become masked client bytes, go through a FrameReader in pieces of
 * several sizes, and come out as strings that are compared with the expected lines. Because the
 * frames are assembled by hand and not by encodeHeader, a mistake in the writer cannot hide the
 * same mistake in the reader.
 */
#include "relay/websocket_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::relay::framing {
namespace {

// Above 65,535, so that the 64-bit length form reaches the limit.
constexpr size_t kMax = 70000;

// The test tables fill this by position, as in {0x1, "x", true, true, 0x40}, so reordering the
// fields would silently change what those cases send.
struct FrameSpec {
  uint8_t opcode;
  std::string payload;
  bool fin = true;
  bool masked = true;
  uint8_t rsv = 0;  // the three reserved bits, already shifted into place
  // Forces the 16- or 64-bit length form (0: the shortest).
  int lengthBytes = 0;
};

// A frame as a client writes it.
std::string clientFrame(const FrameSpec& f) {
  std::string out;
  // A final text frame starts with 0x80 | 0x1 = 0x81, and a fragment with more to come starts with
  // 0x01.
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | f.rsv | f.opcode));
  uint8_t maskBit = f.masked ? 0x80 : 0;
  uint64_t n = f.payload.size();
  // Without a forced form, 125 bytes need no extra length bytes, 300 need two and 69000 need
  // eight. Forcing 2 for "short" writes 126, 0, 5, which the reader must refuse.
  int lengthBytes = f.lengthBytes != 0 ? f.lengthBytes : n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  if (lengthBytes == 0) {
    out.push_back(static_cast<char>(maskBit | n));
  } else {
    out.push_back(static_cast<char>(maskBit | (lengthBytes == 2 ? 126 : 127)));
    // Most significant byte first: 300 is 0x012C and goes out as 0x01, 0x2C.
    for (int i = lengthBytes - 1; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (f.masked) out.append(reinterpret_cast<const char*>(mask), 4);
  // The mask index starts again at 0 in every frame, so a reader must restart it per fragment, yet
  // keep its place when one payload arrives in several pieces.
  for (size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>(f.payload[i] ^ (f.masked ? mask[i % 4] : 0)));
  }
  return out;
}

// Big-endian, as a close frame carries it: 1000 gives 0x03, 0xE8. The braces build a string of two
// characters; parentheses would select the count-and-character constructor.
std::string code(uint16_t c) { return {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; }

// What the reader made of a byte stream, one line per event.
std::string describe(const Event& e) {
  // Payloads are copied into the line because an event may point into the input buffer. Binary
  // messages show only their size.
  switch (e.kind) {
    case Event::Kind::kText:
      return "text " + std::string(e.payload);
    case Event::Kind::kBinary:
      return "binary " + std::to_string(e.payload.size());
    case Event::Kind::kPing:
      return "ping " + std::string(e.payload);
    case Event::Kind::kPong:
      return "pong " + std::string(e.payload);
    case Event::Kind::kClose:
      return "close " + std::to_string(e.code) + " " + std::string(e.payload);
    case Event::Kind::kFailed:
      return "failed " + std::to_string(e.code) + " " + std::string(e.payload);
  }
  return "?";
}

// Feeds `bytes` in pieces of `chunk` bytes (all at once when 0).
std::vector<std::string> readAll(const std::string& bytes, size_t chunk, FrameReader& reader) {
  std::vector<std::string> events;
  // feed takes a span of writable chars, so it gets a copy and the caller can replay the same
  // bytes with another piece size.
  std::string copy = bytes;
  size_t step = chunk == 0 ? copy.size() : chunk;
  for (size_t pos = 0; pos < copy.size(); pos += step) {
    // The last piece may be shorter: a 10-byte frame in steps of 7 gives 7, then 3. One piece can
    // also complete several frames, hence the inner loop until no event is left.
    std::span<char> input(copy.data() + pos, std::min(step, copy.size() - pos));
    while (auto e = reader.feed(input)) events.push_back(describe(*e));
    // After a failure the rest is never read.
    if (!events.empty() && events.back().starts_with("failed")) break;
    // Once feed has no event to give, it must have consumed the whole piece, keeping any partial
    // header or payload itself.
    EXPECT_TRUE(input.empty());
  }
  return events;
}

TEST(WebSocketCodecTest, ReadsWhatClientsSend) {
  // 300 bytes call for the 16-bit length; 69000 call for the 64-bit one while staying under kMax.
  const std::string big(300, 'b');
  const std::string huge(69000, 'h');
  struct Case {
    const char* name;
    std::vector<FrameSpec> frames;
    std::vector<std::string> events;
    // False when the frames end inside a fragmented message.
    bool idleAfter = true;
  };
  // The limit is inclusive and counts the whole message: kMax bytes pass, while one more fails
  // with 1009, even when it comes in a second fragment. Code 1005 is reported for a close without
  // a code but refused when a client sends it. The binary payload needs an explicit length because
  // its second byte is zero.
  const Case cases[] = {
      {"short text", {{0x1, "ping"}}, {"text ping"}},
      {"empty text", {{0x1, ""}}, {"text "}},
      {"16-bit length", {{0x1, big}}, {"text " + big}},
      {"64-bit length", {{0x2, huge}}, {"binary 69000"}},
      {"binary", {{0x2, std::string("\xff\x00", 2)}}, {"binary 2"}},
      {"utf-8 text", {{0x1, "gr\xc3\xbc\xc3\x9f"}}, {"text gr\xc3\xbc\xc3\x9f"}},
      {"fragments",
       {{0x1, "hel", false}, {0x0, "lo ", false}, {0x0, "world"}},
       {"text hello world"}},
      {"character split between fragments",
       {{0x1, "\xc3", false}, {0x0, "\xbc"}},
       {"text \xc3\xbc"}},
      {"control frames between fragments",
       {{0x1, "a", false}, {0x9, "p1"}, {0x0, "b", false}, {0xA, "x"}, {0x0, "c"}},
       {"ping p1", "pong x", "text abc"}},
      {"two messages", {{0x1, "one"}, {0x1, "two"}}, {"text one", "text two"}},
      {"close with code and reason", {{0x8, code(1000) + "bye"}}, {"close 1000 bye"}},
      {"close without code", {{0x8, ""}}, {"close 1005 "}},
      {"close code of an application", {{0x8, code(4000)}}, {"close 4000 "}},
      {"ping of 125 bytes", {{0x9, std::string(125, 'p')}}, {"ping " + std::string(125, 'p')}},
      {"message of the largest size",
       {{0x1, std::string(kMax, 'm')}},
       {"text " + std::string(kMax, 'm')}},

      {"reserved bit", {{0x1, "x", true, true, 0x40}}, {"failed 1002 reserved bits set"}},
      {"unmasked frame", {{0x1, "x", true, false}}, {"failed 1002 unmasked frame from the client"}},
      {"unknown data opcode", {{0x3, "x"}}, {"failed 1002 unknown opcode"}},
      {"unknown control opcode", {{0xB, "x"}}, {"failed 1002 unknown opcode"}},
      {"continuation first", {{0x0, "x"}}, {"failed 1002 continuation without a message"}},
      {"new message inside a fragmented one",
       {{0x1, "a", false}, {0x1, "b"}},
       {"failed 1002 new message inside a fragmented one"}},
      {"fragmented ping", {{0x9, "x", false}}, {"failed 1002 fragmented control frame"}},
      {"ping over 125 bytes",
       {{0x9, std::string(126, 'p')}},
       {"failed 1002 control frame over 125 bytes"}},
      {"length not shortest",
       {{0x1, "short", true, true, 0, 2}},
       {"failed 1002 length not in its shortest form"}},
      {"64-bit length not shortest",
       {{0x1, big, true, true, 0, 8}},
       {"failed 1002 length not in its shortest form"}},
      {"message over the limit",
       {{0x1, std::string(kMax + 1, 'm')}},
       {"failed 1009 message too big"}},
      {"fragments over the limit",
       {{0x1, std::string(kMax, 'm'), false}, {0x0, "m"}},
       {"failed 1009 message too big"}},
      {"bad utf-8", {{0x1, "\xc3\x28"}}, {"failed 1007 text message not UTF-8"}},
      {"surrogate in utf-8", {{0x1, "\xed\xa0\x80"}}, {"failed 1007 text message not UTF-8"}},
      {"close of one byte", {{0x8, "x"}}, {"failed 1002 close frame of one byte"}},
      {"close code that never travels",
       {{0x8, code(1005)}},
       {"failed 1002 close code not allowed"}},
      {"close code out of range", {{0x8, code(999)}}, {"failed 1002 close code not allowed"}},
      {"close reason not utf-8",
       {{0x8, code(1000) + "\xff"}},
       {"failed 1007 close reason not UTF-8"}},
      {"nothing after a failure", {{0x3, "x"}, {0x1, "after"}}, {"failed 1002 unknown opcode"}},
      {"message still arriving", {{0x1, "a", false}}, {}, false},
  };
  for (const Case& c : cases) {
    std::string bytes;
    for (const FrameSpec& f : c.frames) bytes += clientFrame(f);
    // Whole, byte by byte, and in pieces that cut headers and payloads.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk));
      // A new reader for each piece size, since fragments and failures carry over between calls.
      FrameReader reader(kMax);
      EXPECT_EQ(readAll(bytes, chunk, reader), c.events);
      // idle() is checked only for streams that did not fail.
      if (c.events.empty() || !c.events.back().starts_with("failed")) {
        EXPECT_EQ(reader.idle(), c.idleAfter);
      }
    }
  }
}

TEST(WebSocketCodecTest, AMessageThatArrivedWholeIsReadWhereItLies) {
  std::string bytes = clientFrame({0x1, "in place"});
  std::span<char> input(bytes);
  FrameReader reader(kMax);
  auto e = reader.feed(input);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, "in place");
  // The payload must point into `bytes` itself, so it is usable only while that buffer lives.
  EXPECT_GE(e->payload.data(), bytes.data());
  EXPECT_LT(e->payload.data(), bytes.data() + bytes.size());
}

TEST(WebSocketCodecTest, WritesFinalUnmaskedHeaders) {
  struct Case {
    Opcode opcode;
    size_t size;
    std::vector<uint8_t> header;
  };
  // Sizes on both sides of each change of form: 125 and 126, 0xFFFF and 0x10000. The second byte
  // never has the mask bit.
  const Case cases[] = {
      {Opcode::kText, 0, {0x81, 0x00}},
      {Opcode::kText, 125, {0x81, 125}},
      {Opcode::kText, 126, {0x81, 126, 0x00, 126}},
      {Opcode::kPong, 4, {0x8A, 4}},
      {Opcode::kClose, 2, {0x88, 2}},
      {Opcode::kText, 0xFFFF, {0x81, 126, 0xFF, 0xFF}},
      {Opcode::kBinary, 0x10000, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::array<uint8_t, kMaxHeader> out{};
    size_t n = encodeHeader(out, c.opcode, c.size);
    // Only the n bytes reported as written are compared, not the rest of the array.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.header);
  }
}

TEST(WebSocketCodecTest, ClosePayloadKeepsWithinAControlFrame) {
  EXPECT_EQ(closePayload(1008, "not reading its messages"),
            code(1008) + "not reading its messages");
  EXPECT_EQ(closePayload(1001, ""), code(1001));
  // A reason that does not fit is cut, never inside a character.
  std::string longReason = std::string(122, 'r') + "\xc3\xbc" + "tail";
  // The code takes 2 of the 125 bytes, leaving 123. The two-byte character after 122 letters would
  // end at 124, so it is dropped whole and the payload is 124 bytes.
  std::string payload = closePayload(1008, longReason);
  EXPECT_EQ(payload, code(1008) + std::string(122, 'r'));
  EXPECT_LE(payload.size(), kMaxControlPayload);
  // With one-byte characters the cut fills the limit exactly: 2 + 123.
  EXPECT_EQ(closePayload(1000, std::string(200, 'x')).size(), kMaxControlPayload);
}

}  // namespace
}  // namespace qm::relay::framing
