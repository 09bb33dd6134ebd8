// Reads the input as the bytes a computer sends over its WebSocket, first
// whole and then in pieces whose size the first byte chooses. Whatever is
// read must keep within the frame limits, and the pieces must make no
// difference to what is read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "relay/websocket_codec.h"

namespace {

namespace framing = qm::relay::framing;

constexpr size_t kMaxMessage = 4096;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::vector<std::string> readAll(std::string bytes, size_t piece) {
  framing::FrameReader reader(kMaxMessage);
  std::vector<std::string> events;
  for (size_t pos = 0; pos < bytes.size(); pos += piece) {
    std::span<char> input(bytes.data() + pos, std::min(piece, bytes.size() - pos));
    while (auto e = reader.feed(input)) {
      using Kind = framing::Event::Kind;
      switch (e->kind) {
        case Kind::kText:
          if (!qm::unicode::validUTF8(e->payload)) die("text that is not UTF-8");
          [[fallthrough]];
        case Kind::kBinary:
          if (e->payload.size() > kMaxMessage) die("message over the limit");
          break;
        case Kind::kPing:
        case Kind::kPong:
        case Kind::kClose:
          if (e->payload.size() > framing::kMaxControlPayload) die("control frame too long");
          break;
        case Kind::kFailed:
          if (e->code < 1000 || e->code > 1011) die("failure without a close code");
          break;
      }
      events.push_back(std::to_string(static_cast<int>(e->kind)) + ":" + std::to_string(e->code) +
                       ":" + std::string(e->payload));
    }
    if (!events.empty() && events.back().starts_with("5:")) break;
    if (!input.empty()) die("input left unread");
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 16 + 1;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (bytes.empty()) return 0;
  if (readAll(bytes, bytes.size()) != readAll(bytes, piece)) die("pieces changed what was read");
  return 0;
}
