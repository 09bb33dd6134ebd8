/*
 * Turns the list of paired phones into JSON text and back. Both directions are all or nothing: the
 * first record that fails makes the whole result absent, so a caller never gets a shortened list.
 * Times pass through referenceSeconds and fromReferenceSeconds, as one double holding whole
 * seconds and fraction.
 */
#include "Mac/App/devices.h"

#include <cmath>
#include <utility>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/json.h"

namespace qm::mac {

namespace {

// 2001-01-01T00:00:00Z in Unix seconds.
constexpr int64_t kReferenceEpoch = 978307200;

// The public key needs no check here, because base64 turns it into plain ASCII.
bool validText(const MacDevice& d) {
  for (const std::string* s : {&d.id, &d.name, &d.pushToken, &d.cardId}) {
    if (!unicode::validUTF8(*s)) return false;
  }
  return true;
}

// A time without a fraction is parsed as an integer, not a double, so all three number kinds are
// accepted.
std::optional<double> readNumber(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

}  // namespace

double referenceSeconds(const Time& t) {
  return static_cast<double>(t.unixSeconds() - kReferenceEpoch) + t.nanos() / 1e9;
}

Time fromReferenceSeconds(double seconds) {
  // Rounding down keeps the fraction non-negative before 2001: -0.25 becomes -1 and 750,000,000
  // nanoseconds.
  double whole = std::floor(seconds);
  auto nanos = static_cast<int32_t>(std::llround((seconds - whole) * 1e9));
  auto secs = static_cast<int64_t>(whole) + kReferenceEpoch;
  // Rounding can reach a full second: 5.9999999999 gives 5 and 1,000,000,000, carried here to 6
  // and 0.
  if (nanos >= 1'000'000'000) {
    secs += 1;
    nanos -= 1'000'000'000;
  }
  return Time::fromUnix(secs, nanos);
}

std::optional<std::string> encodeDevices(const std::vector<MacDevice>& devices) {
  json::array list;
  for (const MacDevice& d : devices) {
    if (!validText(d)) return std::nullopt;
    json::object o;
    o["id"] = d.id;
    o["name"] = d.name;
    o["publicKey"] = base64Encode(d.publicKey);
    o["pairedAt"] = referenceSeconds(d.pairedAt);
    if (d.lastUsedAt) o["lastUsedAt"] = referenceSeconds(*d.lastUsedAt);
    if (!d.pushToken.empty()) o["pushToken"] = d.pushToken;
    if (!d.cardId.empty()) o["cardId"] = d.cardId;
    list.push_back(std::move(o));
  }
  return json::compact(list);
}

std::optional<std::vector<MacDevice>> decodeDevices(std::string_view data) {
  auto parsed = json::parse(data);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<MacDevice> out;
  // Ranges well inside what a double holds exactly to the microsecond.
  constexpr double kMaxSeconds = 1e11;
  for (const json::value& v : parsed->get_array()) {
    MacDevice d;
    json::Reader r(v, "PairedDevice");
    r.text("id", d.id).text("name", d.name).bytes("publicKey", d.publicKey);
    r.text("pushToken", d.pushToken).text("cardId", d.cardId);
    if (!r.status()) return std::nullopt;
    const json::value* paired = r.field("pairedAt");
    if (paired == nullptr) return std::nullopt;
    auto pairedAt = readNumber(*paired);
    // The negated comparison also refuses a NaN, and the bound keeps the later cast to int64_t in
    // range.
    if (!pairedAt || !(std::fabs(*pairedAt) < kMaxSeconds)) return std::nullopt;
    d.pairedAt = fromReferenceSeconds(*pairedAt);
    // A missing lastUsedAt is accepted, but one that is present and unusable fails the whole list.
    if (const json::value* used = r.field("lastUsedAt")) {
      auto lastUsed = readNumber(*used);
      if (!lastUsed || !(std::fabs(*lastUsed) < kMaxSeconds)) return std::nullopt;
      d.lastUsedAt = fromReferenceSeconds(*lastUsed);
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qm::mac
