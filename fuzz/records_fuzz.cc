// Reads the input as every record and as an invite link. Whatever is
// accepted must survive being written and read again unchanged, and writing
// must be stable: the second text equals the first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace {

[[noreturn]] void Die(const char* record, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", record, what.c_str());
  std::abort();
}

template <typename T>
void CheckWritten(const char* record, const T& r, const std::string& text) {
  auto back = T::FromJSON(text);
  if (!back) Die(record, "cannot read own text " + text + ": " + back.error().message());
  // Times compare by instant; the stable text below also pins their offsets.
  if (!(*back == r)) Die(record, "changed after writing: " + text);
  if (back->ToJSON() != r.ToJSON()) Die(record, "unstable text: " + text);
}

template <typename T>
void Check(const char* record, std::string_view input) {
  auto r = T::FromJSON(input);
  if (!r) return;
  CheckWritten(record, *r, r->ToJSON());
  if constexpr (requires { r->ToIndentedJSON(); }) {
    CheckWritten(record, *r, r->ToIndentedJSON());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check<qm::PairRequest>("PairRequest", input);
  Check<qm::PairResponse>("PairResponse", input);
  Check<qm::HelloRequest>("HelloRequest", input);
  Check<qm::Approval>("Approval", input);
  Check<qm::SealedPasswordChallenge>("SealedPasswordChallenge", input);
  Check<qm::HelloResponse>("HelloResponse", input);
  Check<qm::WrappedKey>("WrappedKey", input);
  Check<qm::CommandRequest>("CommandRequest", input);
  Check<qm::CommandResponse>("CommandResponse", input);
  Check<qm::ErrorResponse>("ErrorResponse", input);
  Check<qm::RelayRequest>("RelayRequest", input);
  Check<qm::RelayResponse>("RelayResponse", input);
  Check<qm::Notify>("Notify", input);
  Check<qm::RelayNotification>("RelayNotification", input);
  Check<qm::CardWaiting>("CardWaiting", input);
  Check<qm::Card>("Card", input);
  Check<qm::RelayCard>("RelayCard", input);
  Check<qm::PairingInvite>("PairingInvite", input);
  Check<qm::ControlRequest>("ControlRequest", input);
  Check<qm::deviceInfo>("deviceInfo", input);
  Check<qm::statusInfo>("statusInfo", input);
  Check<qm::Approver>("Approver", input);
  Check<qm::Approvers>("Approvers", input);
  Check<qm::ControlResponse>("ControlResponse", input);
  Check<qm::CheckerMessage>("CheckerMessage", input);

  if (auto invite = qm::PairingInvite::FromURL(input)) {
    std::string url = invite->URL();
    auto back = qm::PairingInvite::FromURL(url);
    if (!back) Die("PairingInvite", "cannot read own link " + url + ": " + back.error().message());
    if (!(*back == *invite) || back->URL() != url) Die("PairingInvite", "changed after linking: " + url);
  }
  return 0;
}
