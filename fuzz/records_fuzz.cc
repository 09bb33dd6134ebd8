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

// Ends the run through abort, which libFuzzer reports as a crash and for which it keeps the input.
// Being noreturn, it lets callers use a result straight after the check that would have ended
// here.
[[noreturn]] void die(const char* record, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", record, what.c_str());
  std::abort();
}

// Reads `text` back and compares it with `r` twice: by value, then by compact text. `text` may be
// either written form of `r`.
template <typename T>
void checkWritten(const char* record, const T& r, const std::string& text) {
  auto back = T::fromJSON(text);
  if (!back) die(record, "cannot read own text " + text + ": " + back.error().message());
  // Times compare by instant; the stable text below also pins their offsets.
  if (!(*back == r)) die(record, "changed after writing: " + text);
  // Both sides are written compactly, even when `text` is the indented form, so layout cannot
  // count as a difference.
  if (back->toJSON() != r.toJSON()) die(record, "unstable text: " + text);
}

// Input the parser refuses is a normal result and ends the check; the promises hold for accepted
// input alone.
template <typename T>
void check(const char* record, std::string_view input) {
  auto r = T::fromJSON(input);
  if (!r) return;
  checkWritten(record, *r, r->toJSON());
  // Records without an indented form compile too: the branch is dropped for them at compile time.
  if constexpr (requires { r->toIndentedJSON(); }) {
    checkWritten(record, *r, r->toIndentedJSON());
  }
}

}  // namespace

// Each record gets the whole input, with no byte spent on choosing one, so a single input can
// exercise several parsers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check<qm::PairRequest>("PairRequest", input);
  check<qm::PairResponse>("PairResponse", input);
  check<qm::HelloRequest>("HelloRequest", input);
  check<qm::Approval>("Approval", input);
  check<qm::SealedPasswordChallenge>("SealedPasswordChallenge", input);
  check<qm::HelloResponse>("HelloResponse", input);
  check<qm::WrappedKey>("WrappedKey", input);
  check<qm::CommandRequest>("CommandRequest", input);
  check<qm::CommandResponse>("CommandResponse", input);
  check<qm::ErrorResponse>("ErrorResponse", input);
  check<qm::RelayRequest>("RelayRequest", input);
  check<qm::RelayResponse>("RelayResponse", input);
  check<qm::Notify>("Notify", input);
  check<qm::RelayNotification>("RelayNotification", input);
  check<qm::CardWaiting>("CardWaiting", input);
  check<qm::Card>("Card", input);
  check<qm::RelayCard>("RelayCard", input);
  check<qm::PairingInvite>("PairingInvite", input);
  check<qm::ControlRequest>("ControlRequest", input);
  check<qm::deviceInfo>("deviceInfo", input);
  check<qm::statusInfo>("statusInfo", input);
  check<qm::Approver>("Approver", input);
  check<qm::Approvers>("Approvers", input);
  check<qm::ControlResponse>("ControlResponse", input);
  check<qm::CheckerMessage>("CheckerMessage", input);

  // The second link is compared with the first one written, not with the input, which may spell
  // the same invite differently.
  if (auto invite = qm::PairingInvite::fromURL(input)) {
    std::string url = invite->url();
    auto back = qm::PairingInvite::fromURL(url);
    if (!back) die("PairingInvite", "cannot read own link " + url + ": " + back.error().message());
    if (!(*back == *invite) || back->url() != url)
      die("PairingInvite", "changed after linking: " + url);
  }
  return 0;
}
