/*
 * Checks the pushes that computers ask for and limits them to phones known for that computer.
 * PushTargets::remember files the push token and card id from a phone's hello under the computer,
 * and restrict later strikes from a push whatever no remembered phone of that computer presented.
 * validateNotify and validateCard bound counts, sizes and formats, and parseAgentFrame calls them
 * on what arrives. LogPushSink writes a push to the log with its tokens and card ids cut short.
 */
#include "relay/push.h"

#include <algorithm>
#include <set>

#include "core/json.h"

namespace qm::relay {
namespace {

constexpr size_t kMaxTokens = 32;
constexpr size_t kMaxApprovals = 64;
constexpr size_t kMaxCards = 32;
// 300 characters of up to four UTF-8 bytes each.
constexpr size_t kMaxLineBytes = 1200;
constexpr size_t kMaxNameBytes = 400;
constexpr int64_t kMaxExpiresIn = 86400;
// Phones remembered per computer; a computer has a handful.
constexpr size_t kMaxPhonesPerMachine = 16;
constexpr size_t kMaxDeviceIdBytes = 100;

// True for an empty string, so callers check the length as well.
bool isHex(std::string_view s, bool lowerOnly) {
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::string joinShort(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& t : items) {
    if (!out.empty()) out += ',';
    out += shortToken(t);
  }
  return out;
}

bool validPushToken(std::string_view t) {
  return t.size() >= 64 && t.size() <= 200 && isHex(t, false);
}
bool validCardId(std::string_view id) { return id.size() == 64 && isHex(id, true); }

// Applies a hello's optional field to the stored value.
void update(std::string& stored, const std::optional<std::string>& sent,
            bool (*valid)(std::string_view)) {
  // An absent field keeps the stored value, an empty one clears it, and a malformed one is
  // ignored, leaving the earlier value in place.
  if (!sent) return;
  if (sent->empty() || valid(*sent)) stored = *sent;
}

}  // namespace

void PushTargets::remember(std::string_view machineId, const HelloRequest& hello) {
  // Checked before the map is touched, because get adds an entry and may push out another
  // computer's phones to make room.
  if (hello.deviceId.empty() || hello.deviceId.size() > kMaxDeviceIdBytes) return;
  std::vector<Phone>& phones = machines_.get(machineId, [] { return std::vector<Phone>(); });
  auto it = std::find_if(phones.begin(), phones.end(),
                         [&](const Phone& p) { return p.deviceId == hello.deviceId; });
  // A known phone is moved out before its slot is erased, so that fields this hello leaves out
  // survive; it then goes back in at the front.
  Phone phone = it == phones.end() ? Phone{hello.deviceId, "", ""} : std::move(*it);
  if (it != phones.end()) phones.erase(it);
  update(phone.pushToken, hello.pushToken, validPushToken);
  update(phone.cardId, hello.cardId, validCardId);
  phones.insert(phones.begin(), std::move(phone));
  // The list runs from the latest hello to the oldest, so a 17th phone pushes out the one silent
  // for longest.
  if (phones.size() > kMaxPhonesPerMachine) phones.pop_back();
}

// Edits the push in place and returns false when no recipient is left, as happens for a computer
// with no remembered phones. The lookup uses find, so pushing does not renew a computer's place in
// the map; only a hello does.
bool PushTargets::restrict(Push& push) {
  const std::vector<Phone>* phones = machines_.find(push.machineId);
  // The member pointer picks which field to compare, so tokens and card ids share one test.
  auto presented = [&](std::string Phone::*field, const std::string& value) {
    return phones != nullptr && std::any_of(phones->begin(), phones->end(),
                                            [&](const Phone& p) { return p.*field == value; });
  };
  auto keepPresented = [&](std::vector<std::string>& items, std::string Phone::*field) {
    std::erase_if(items, [&](const std::string& v) { return !presented(field, v); });
    return !items.empty();
  };
  if (auto* n = std::get_if<Notify>(&push.content))
    return keepPresented(n->pushTokens, &Phone::pushToken);
  return keepPresented(std::get<Card>(push.content).cards, &Phone::cardId);
}

Status validateNotify(const Notify& n) {
  if (n.machineName.size() > kMaxNameBytes) return Error::make("machine name too long");
  if (n.pushTokens.empty()) return Error::make("no push tokens");
  if (n.pushTokens.size() > kMaxTokens) return Error::make("too many push tokens");
  // Holds views into the strings of `n`, which stay unchanged while the set lives.
  std::set<std::string_view> seen;
  for (const auto& t : n.pushTokens) {
    if (!validPushToken(t)) return Error::make("malformed push token");
    if (!seen.insert(t).second) return Error::make("repeated push token");
  }
  // Both ends are allowed: 0 and 86400 pass, 86401 does not.
  if (n.expiresIn < 0 || n.expiresIn > kMaxExpiresIn) return Error::make("expiresIn out of range");
  return ok();
}

Status validateCard(const Card& c) {
  if (c.cards.empty()) return Error::make("no card ids");
  if (c.cards.size() > kMaxCards) return Error::make("too many card ids");
  std::set<std::string_view> seen;
  for (const auto& id : c.cards) {
    if (!validCardId(id)) return Error::make("malformed card id");
    if (!seen.insert(id).second) return Error::make("repeated card id");
  }
  // Unlike the card ids, the approvals may be empty.
  if (c.approvals.size() > kMaxApprovals) return Error::make("too many approvals");
  for (const auto& a : c.approvals) {
    if (a.id.empty() || a.id.size() > 100) return Error::make("malformed approval id");
    if (a.title.size() > kMaxLineBytes || a.detail.size() > kMaxLineBytes) {
      return Error::make("approval text too long");
    }
    if (a.expiresIn < 0 || a.expiresIn > kMaxExpiresIn)
      return Error::make("expiresIn out of range");
  }
  return ok();
}

// Yields an object with machineId and one more key, either notify or card, that holds the record.
std::string Push::toJSON() const {
  json::object o;
  o["machineId"] = machineId;
  std::string inner;
  std::string_view key;
  if (const auto* n = std::get_if<Notify>(&content)) {
    key = "notify";
    inner = n->toJSON();
  } else {
    key = "card";
    inner = std::get<Card>(content).toJSON();
  }
  // The record's text is parsed again so that it nests as an object; assigned as it is, it would
  // become a quoted string.
  auto v = json::parse(inner);
  if (!v) fatal("a record's own JSON does not parse: " + v.error().message());
  o[key] = std::move(*v);
  return json::compact(o);
}

void LogPushSink::deliver(const Push& push) {
  if (const auto* n = std::get_if<Notify>(&push.content)) {
    std::string expires = std::to_string(n->expiresIn);
    // LogField holds only views; the temporary strings from joinShort last until this whole
    // statement ends, which covers the log call.
    log_.log("push_notify", {{"machine", push.machineId},
                             {"name", n->machineName},
                             {"tokens", joinShort(n->pushTokens)},
                             {"expires_in", expires}});
    return;
  }
  const Card& c = std::get<Card>(push.content);
  std::string waiting = std::to_string(c.approvals.size());
  // `locked` is optional and has three outcomes, so a card that does not say is logged as unknown
  // rather than false.
  log_.log("push_card", {{"machine", push.machineId},
                         {"cards", joinShort(c.cards)},
                         {"approvals", waiting},
                         {"locked", !c.locked ? "unknown" : (*c.locked ? "true" : "false")}});
}

}  // namespace qm::relay
