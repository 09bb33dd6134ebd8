// Feeds peer-controlled bytes to every parser of keys, signatures, proofs
// and sealed boxes. None may crash, and every opening must fail cleanly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "core/crypto.h"
#include "core/seal.h"
#include "core/signing.h"
#include "core/state.h"

namespace {

const qm::EcKey& fixedKey() {
  // 1·G: a valid key whose private half is public knowledge, which is all a
  // fuzzer needs.
  static const qm::EcKey key = [] {
    qm::Bytes one(32, 0);
    one.back() = 1;
    auto k = qm::EcKey::fromPrivate(one);
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = in.ConsumeRandomLengthString(256);
  std::string b = in.ConsumeRandomLengthString(256);
  std::string c = in.ConsumeRemainingBytesAsString();
  qm::Bytes raw(a.begin(), a.end());

  (void)qm::base64Decode(a);
  (void)qm::base64URLDecode(a);
  (void)qm::parsePublicKey(raw);
  if (auto key = qm::parsePasswordKey(a); key && key->size() != 65) std::abort();
  if (auto key = qm::EcKey::fromPublic(raw); key && key->publicBytes() != raw) std::abort();
  (void)qm::EcKey::fromPrivate(raw);

  const qm::EcKey& fixed = fixedKey();
  (void)qm::validSignature(fixed, c, b);
  qm::PairedDevice device;
  device.publicKey = raw;
  (void)device.validSignature(c, b);
  (void)qm::validPairingProof(b, a, "machine", "device", c, "key", "");

  (void)qm::gcmOpen(raw, qm::Bytes(c.begin(), c.end()));
  qm::Bytes sealedBox(c.begin(), c.end());
  auto opened =
      qm::openPassword(fixed.publicBytes(), sealedBox, &fixed, "machine", a, b, "device", "nonce");
  // Garbage never authenticates; a success here would mean a broken check.
  if (opened) std::abort();
  if (!opened.error().is(qm::errCantOpen)) std::abort();
  return 0;
}
