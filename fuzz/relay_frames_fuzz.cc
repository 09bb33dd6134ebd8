// Reads the input as a text message a computer sends the relay. Whatever is
// accepted must be within the relay's limits, and must read back as the same
// frame once written again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/frames.h"
#include "relay/push.h"

namespace {

using qm::relay::AgentFrame;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Writes `f` as a computer would and reads it again.
AgentFrame reread(const AgentFrame& f, const std::string& text) {
  qm::Result<AgentFrame> back = qm::relay::parseAgentFrame(text);
  if (!back) die("cannot read its own text " + text + ": " + back.error().message());
  if (back->kind != f.kind) die("changed kind after writing: " + text);
  return *back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  qm::Result<AgentFrame> f = qm::relay::parseAgentFrame(input);
  if (!f) return 0;
  switch (f->kind) {
    case AgentFrame::Kind::kPing:
      if (input != qm::kPing) die("a ping that is not \"ping\"");
      break;
    case AgentFrame::Kind::kResponse: {
      const qm::RelayResponse& r = f->response;
      if (r.id.empty() || r.id.size() > 100) die("response id out of bounds");
      if (r.status < 100 || r.status > 599) die("response status out of range");
      std::string text = r.toJSON();
      if (!(reread(*f, text).response == r)) die("response changed after writing: " + text);
      break;
    }
    case AgentFrame::Kind::kNotify: {
      if (!qm::relay::validateNotify(f->notify)) die("accepted an invalid notification");
      std::string text = qm::RelayNotification{f->notify}.toJSON();
      if (!(reread(*f, text).notify == f->notify)) die("notification changed: " + text);
      break;
    }
    case AgentFrame::Kind::kCard: {
      if (!qm::relay::validateCard(f->card)) die("accepted an invalid card");
      std::string text = qm::RelayCard{f->card}.toJSON();
      if (!(reread(*f, text).card == f->card)) die("card changed after writing: " + text);
      break;
    }
  }
  return 0;
}
