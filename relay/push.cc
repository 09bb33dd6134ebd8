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

}  // namespace

Status validateNotify(const Notify& n) {
  if (n.machineName.size() > kMaxNameBytes) return Error::make("machine name too long");
  if (n.pushTokens.empty()) return Error::make("no push tokens");
  if (n.pushTokens.size() > kMaxTokens) return Error::make("too many push tokens");
  std::set<std::string_view> seen;
  for (const auto& t : n.pushTokens) {
    if (t.size() < 64 || t.size() > 200 || !isHex(t, false))
      return Error::make("malformed push token");
    if (!seen.insert(t).second) return Error::make("repeated push token");
  }
  if (n.expiresIn < 0 || n.expiresIn > kMaxExpiresIn) return Error::make("expiresIn out of range");
  return ok();
}

Status validateCard(const Card& c) {
  if (c.cards.empty()) return Error::make("no card ids");
  if (c.cards.size() > kMaxCards) return Error::make("too many card ids");
  std::set<std::string_view> seen;
  for (const auto& id : c.cards) {
    if (id.size() != 64 || !isHex(id, true)) return Error::make("malformed card id");
    if (!seen.insert(id).second) return Error::make("repeated card id");
  }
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
  auto v = json::parse(inner);
  if (!v) fatal("a record's own JSON does not parse: " + v.error().message());
  o[key] = std::move(*v);
  return json::compact(o);
}

void LogPushSink::deliver(const Push& push) {
  if (const auto* n = std::get_if<Notify>(&push.content)) {
    std::string expires = std::to_string(n->expiresIn);
    log_.log("push_notify", {{"machine", push.machineId},
                             {"name", n->machineName},
                             {"tokens", joinShort(n->pushTokens)},
                             {"expires_in", expires}});
    return;
  }
  const Card& c = std::get<Card>(push.content);
  std::string waiting = std::to_string(c.approvals.size());
  log_.log("push_card", {{"machine", push.machineId},
                         {"cards", joinShort(c.cards)},
                         {"approvals", waiting},
                         {"locked", !c.locked ? "unknown" : (*c.locked ? "true" : "false")}});
}

}  // namespace qm::relay
