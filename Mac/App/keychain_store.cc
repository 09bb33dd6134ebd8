/*
 * Reads and writes the app's keychain items and packs the login password together with the phones
 * trusted with it into one item. saveContents encodes and writes, loadContents reads and decodes,
 * and both wipe the packed text they handled afterwards. Keeping both parts in one value means a
 * single write replaces them together. Items are looked up by service name and the current user's
 * name.
 */
#include "Mac/App/keychain_store.h"

#include <boost/json/value.hpp>
#include <utility>

#include "AppCore/brand.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "core/json.h"

namespace qm::mac {

namespace {

// This leading byte is what decodeContents uses to tell the JSON format from a bare password.
constexpr char kFormatVersion = '\0';

// The family of keychain statuses; the code is the OSStatus.
const ErrorType keychainStatus{"OSStatus"};

}  // namespace

Error ItemStore::statusError(int32_t status) const {
  return Error::typed(keychainStatus, keychain_.describe(status), status);
}

// Asks for attributes only, not the secret. Every status but success counts as absent, including a
// failure to read.
bool ItemStore::itemExists(std::string_view name) {
  return keychain_.copyAttributes(Brand::keychainService(name), system_.userName()) ==
         kErrSecSuccess;
}

// Keeps "no such item" apart from a failed read. Success without data, or with more than kMaxValue
// bytes, is reported as a decoding error.
ReadItem ItemStore::readItem(std::string_view name) {
  Keychain::Copied copied = keychain_.copyData(Brand::keychainService(name), system_.userName());
  if (copied.status == kErrSecItemNotFound) return {ReadItem::Kind::kNotFound};
  if (copied.status != kErrSecSuccess) return {ReadItem::Kind::kError, {}, copied.status};
  if (!copied.data) return {ReadItem::Kind::kError, {}, kErrSecDecode};
  // A value far beyond anything we write was not written by us.
  if (copied.data->size() > kMaxValue) return {ReadItem::Kind::kError, {}, kErrSecDecode};
  return {ReadItem::Kind::kFound, std::move(*copied.data)};
}

Status ItemStore::writeItem(std::string_view value, std::string_view name, std::string_view label) {
  if (value.size() > kMaxValue) return statusError(kErrSecDecode);
  std::string service = Brand::keychainService(name);
  std::string account = system_.userName();
  int32_t status = keychain_.update(service, account, label, value);
  // Only a missing item leads to an add; another update failure is returned as it is.
  if (status == kErrSecItemNotFound) status = keychain_.add(service, account, label, value);
  if (status != kErrSecSuccess) return statusError(status);
  return ok();
}

void ItemStore::deleteItem(std::string_view name) {
  (void)keychain_.remove(Brand::keychainService(name), system_.userName());
}

std::string encodeContents(std::string_view password, const std::vector<TrustedDevice>& trusted) {
  json::array list;
  for (const TrustedDevice& d : trusted) {
    json::object o;
    o["id"] = d.id;
    o["publicKey"] = base64Encode(d.publicKey);
    list.push_back(std::move(o));
  }
  json::object o;
  o["password"] = password;
  o["trusted"] = std::move(list);
  std::string out(1, kFormatVersion);
  out += json::compact(o);
  return out;
}

std::optional<Contents> decodeContents(std::string_view value) {
  if (value.empty() || value.front() != kFormatVersion) {
    if (!unicode::validUTF8(value)) return std::nullopt;
    // The absent list differs from an empty one: it marks the older format, while an empty list
    // means the new format with nobody trusted.
    return Contents{SecretString(std::string(value)), std::nullopt};
  }
  auto parsed = json::parse(value.substr(1));
  if (!parsed) return std::nullopt;
  Contents contents;
  std::string password;
  std::vector<TrustedDevice> trusted;
  json::Reader r(*parsed, "Contents");
  r.text("password", password);
  r.list("trusted", trusted, [](const json::value& v) -> Result<TrustedDevice> {
    TrustedDevice d;
    json::Reader item(v, "TrustedDevice");
    item.text("id", d.id).bytes("publicKey", d.publicKey);
    if (!item.status()) return item.status().error();
    return d;
  });
  // The presence checks come on top of the reader's status, so an object lacking either key is
  // refused. By then the password may already have been read, hence the wipe before returning.
  if (!r.status() || !parsed->as_object().contains("password") ||
      !parsed->as_object().contains("trusted")) {
    secureClear(password);
    return std::nullopt;
  }
  contents.password = SecretString(std::move(password));
  contents.trusted = std::move(trusted);
  return contents;
}

std::optional<Contents> loadContents(ItemStore& items) {
  ReadItem item = items.readItem(kPasswordItem);
  if (item.kind != ReadItem::Kind::kFound) return std::nullopt;
  std::optional<Contents> contents = decodeContents(item.value);
  secureClear(item.value);
  return contents;
}

Status saveContents(ItemStore& items, std::string_view password,
                    const std::vector<TrustedDevice>& trusted) {
  std::string value = encodeContents(password, trusted);
  Status s =
      items.writeItem(value, kPasswordItem, std::string(Brand::name) + ": Mac login password");
  // Runs whether or not the write succeeded, since the encoded text holds the password.
  secureClear(value);
  return s;
}

void deleteContents(ItemStore& items) { items.deleteItem(kPasswordItem); }

Task<Check> checkPassword(MainLoop& loop, Directory& directory, std::string user,
                          SecretString password) {
  Check result = Check::kUnknown;
  // The lambda borrows user, password and result, which live in this coroutine's frame while it
  // waits for the work to finish.
  co_await loop.runBlocking([&] { result = directory.verifyPassword(user, password.str()); });
  co_return result;
}

}  // namespace qm::mac
