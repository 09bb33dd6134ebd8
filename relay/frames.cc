/*
 * Turns one text message from a computer into an AgentFrame. The key that is present picks the
 * kind, tried in the order notify, card, id, and the matching record type then parses the whole
 * text again. The first check that fails ends the call with an error.
 */
#include "relay/frames.h"

#include "core/json.h"
#include "relay/push.h"

namespace qm::relay {

Result<AgentFrame> parseAgentFrame(std::string_view text) {
  AgentFrame f;
  // Must come before the JSON parse, which would refuse the bare word; a default AgentFrame
  // already has kind kPing.
  if (text == kPing) return f;
  auto v = json::parse(text);
  if (!v) return Error::wrap("not JSON", v.error());
  if (!v->is_object()) return Error::make("not a JSON object");
  const json::object& o = v->get_object();
  if (o.contains("notify")) {
    auto n = RelayNotification::fromJSON(text);
    if (!n) return n.error();
    if (auto st = validateNotify(n->notify); !st) return Error::wrap("notify", st.error());
    f.kind = AgentFrame::Kind::kNotify;
    f.notify = std::move(n->notify);
    return f;
  }
  if (o.contains("card")) {
    auto c = RelayCard::fromJSON(text);
    if (!c) return c.error();
    if (auto st = validateCard(c->card); !st) return Error::wrap("card", st.error());
    f.kind = AgentFrame::Kind::kCard;
    f.card = std::move(c->card);
    return f;
  }
  if (o.contains("id")) {
    auto r = RelayResponse::fromJSON(text);
    if (!r) return r.error();
    if (r->id.empty() || r->id.size() > 100) return Error::make("response id missing or too long");
    if (r->status < 100 || r->status > 599) return Error::make("response status out of range");
    f.kind = AgentFrame::Kind::kResponse;
    f.response = std::move(*r);
    return f;
  }
  return Error::make("not a relay frame");
}

}  // namespace qm::relay
