// The keychain items of the Mac app and the saved password's format.
//
// "login-password" holds the user's login password with the list of phones
// trusted with it: one byte 0x00 (the format version) followed by the JSON
// {"password": text, "trusted": [{"id": text, "publicKey": base64}]}. An
// older format holds the password alone as UTF-8 (a first byte other than
// 0x00, or no bytes); it is read, never written, and it trusts nobody.
// "agent-secret" holds the relay secret as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mac/App/loop.h"
#include "Mac/App/platform.h"
#include "base/bytes.h"
#include "base/error.h"

namespace qm::mac {

inline constexpr std::string_view kPasswordItem = "login-password";
inline constexpr std::string_view kSecretItem = "agent-secret";

// A phone trusted with the password: its id and signing key.
struct TrustedDevice {
  std::string id;
  Bytes publicKey;
  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

struct Contents {
  SecretString password;
  // Absent for an item of the older format.
  std::optional<std::vector<TrustedDevice>> trusted;
};

// An item read from the keychain, or why not.
struct ReadItem {
  enum class Kind { kFound, kNotFound, kError } kind = Kind::kNotFound;
  std::string value;   // kFound
  int32_t status = 0;  // kError
};

// The keychain primitives over generic-password items of the user's
// account, named by Brand::keychainService(name).
class ItemStore {
 public:
  // Both must outlive the store.
  ItemStore(Keychain& keychain, const SystemInfo& system) : keychain_(keychain), system_(system) {}

  bool itemExists(std::string_view name);
  ReadItem readItem(std::string_view name);
  // Replaces the item's value and label in place, or adds the item when
  // there is none, so that a failed write leaves the old item whole (never
  // a delete before the add, which would lose the only copy when the add
  // fails). The error, in the system's status domain, carries the status
  // as its code and the system's description as its message.
  Status writeItem(std::string_view value, std::string_view name, std::string_view label);
  void deleteItem(std::string_view name);

  // The largest item value read or written: a login password and a trust
  // list of some hundred phones fit many times over.
  static constexpr size_t kMaxValue = 64 * 1024;

 private:
  Error statusError(int32_t status) const;
  Keychain& keychain_;
  const SystemInfo& system_;
};

// The saved password. Encoding and decoding are exposed for the tests of the
// format.
std::string encodeContents(std::string_view password, const std::vector<TrustedDevice>& trusted);
std::optional<Contents> decodeContents(std::string_view value);

std::optional<Contents> loadContents(ItemStore& items);
Status saveContents(ItemStore& items, std::string_view password,
                    const std::vector<TrustedDevice>& trusted);
void deleteContents(ItemStore& items);

// Checks `password` against the current user's record off the main thread
// and resumes on it.
Task<Check> checkPassword(MainLoop& loop, Directory& directory, std::string user,
                          SecretString password);

}  // namespace qm::mac
