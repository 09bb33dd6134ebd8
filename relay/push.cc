#include "relay/push.h"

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

bool IsHex(std::string_view s, bool lowerOnly) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::string JoinShort(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& t : items) {
    if (!out.empty()) out += ',';
    out += ShortToken(t);
  }
  return out;
}

}  // namespace

Status ValidateNotify(const Notify& n) {
  if (n.machineName.size() > kMaxNameBytes) return Error::New("machine name too long");
  if (n.pushTokens.empty()) return Error::New("no push tokens");
  if (n.pushTokens.size() > kMaxTokens) return Error::New("too many push tokens");
  std::set<std::string_view> seen;
  for (const auto& t : n.pushTokens) {
    if (t.size() < 64 || t.size() > 200 || !IsHex(t, false)) return Error::New("malformed push token");
    if (!seen.insert(t).second) return Error::New("repeated push token");
  }
  if (n.expiresIn < 0 || n.expiresIn > kMaxExpiresIn) return Error::New("expiresIn out of range");
  return Ok();
}

Status ValidateCard(const Card& c) {
  if (c.cards.empty()) return Error::New("no card ids");
  if (c.cards.size() > kMaxCards) return Error::New("too many card ids");
  std::set<std::string_view> seen;
  for (const auto& id : c.cards) {
    if (id.size() != 64 || !IsHex(id, true)) return Error::New("malformed card id");
    if (!seen.insert(id).second) return Error::New("repeated card id");
  }
  if (c.approvals.size() > kMaxApprovals) return Error::New("too many approvals");
  for (const auto& a : c.approvals) {
    if (a.id.empty() || a.id.size() > 100) return Error::New("malformed approval id");
    if (a.title.size() > kMaxLineBytes || a.detail.size() > kMaxLineBytes) {
      return Error::New("approval text too long");
    }
    if (a.expiresIn < 0 || a.expiresIn > kMaxExpiresIn) return Error::New("expiresIn out of range");
  }
  return Ok();
}

std::string Push::ToJSON() const {
  json::object o;
  o["machineId"] = machineId;
  std::string inner;
  std::string_view key;
  if (const auto* n = std::get_if<Notify>(&content)) {
    key = "notify";
    inner = n->ToJSON();
  } else {
    key = "card";
    inner = std::get<Card>(content).ToJSON();
  }
  auto v = json::Parse(inner);
  if (!v) Fatal("a record's own JSON does not parse: " + v.error().message());
  o[key] = std::move(*v);
  return json::Compact(o);
}

void LogPushSink::Deliver(const Push& push) {
  if (const auto* n = std::get_if<Notify>(&push.content)) {
    std::string expires = std::to_string(n->expiresIn);
    log_.Log("push_notify", {{"machine", push.machineId},
                             {"name", n->machineName},
                             {"tokens", JoinShort(n->pushTokens)},
                             {"expires_in", expires}});
    return;
  }
  const Card& c = std::get<Card>(push.content);
  std::string waiting = std::to_string(c.approvals.size());
  log_.Log("push_card", {{"machine", push.machineId},
                         {"cards", JoinShort(c.cards)},
                         {"approvals", waiting},
                         {"locked", !c.locked ? "unknown" : (*c.locked ? "true" : "false")}});
}

}  // namespace qm::relay
