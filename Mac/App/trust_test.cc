// The keychain items and the saved password's operations on a simulated
// keychain and directory service, with their faults.
#include <gtest/gtest.h>

#include "Mac/App/model_testing.h"

namespace qm::mac {
namespace {

using testing::kAccountPassword;

class TrustTest : public testing::SimMac {};

TEST_F(TrustTest, ItemFormatAndOldFormat) {
  std::string value = encodeContents("pw", {{"P1", Bytes{1, 2, 3}}});
  // A NUL byte marks the new format and JSON follows; the key is in base64, so bytes 1, 2, 3
  // become AQID. The explicit length of 1 keeps the NUL, which would otherwise end the literal.
  EXPECT_EQ(value, std::string("\0", 1) +
                       R"({"password":"pw","trusted":[{"id":"P1","publicKey":"AQID"}]})");
  auto decoded = decodeContents(value);
  ASSERT_TRUE(decoded && decoded->trusted);
  EXPECT_EQ(decoded->password.str(), "pw");
  EXPECT_EQ(*decoded->trusted, (std::vector<TrustedDevice>{{"P1", Bytes{1, 2, 3}}}));

  struct Case {
    std::string value;
    bool decodes;
    bool old;
  };
  // A value without a leading NUL is an old-format plain password, unless its bytes aren't valid
  // UTF-8, like FF FE. After a NUL, broken JSON or an object without its trusted list is refused,
  // not taken as a password.
  const Case cases[] = {
      {"plain password", true, true},
      {"", true, true},
      {"\xff\xfe", false, false},
      {std::string("\0{", 2), false, false},
      {std::string("\0{\"password\":\"x\"}", 17), false, false},
      {std::string("\0{\"password\":1,\"trusted\":[]}", 29), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto d = decodeContents(c.value);
    EXPECT_EQ(d.has_value(), c.decodes);
    if (d) {
      EXPECT_EQ(!d->trusted.has_value(), c.old);
    }
  }
}

TEST_F(TrustTest, ReadItemStatuses) {
  ItemStore items(keychain_, system_);
  EXPECT_EQ(items.readItem(kPasswordItem).kind, ReadItem::Kind::kNotFound);
  ASSERT_TRUE(items.writeItem("v", kPasswordItem, "label"));
  // The reference lets the test change the stored item behind the ItemStore's back. One item
  // exists here, so begin() is it.
  auto& item = keychain_.items.begin()->second;
  EXPECT_EQ(
      keychain_.items.begin()->first,
      std::make_pair(std::string("app.quillmoor.Quillmoor.login-password"), std::string("ada")));
  EXPECT_EQ(item.label, "label");
  item.notData = true;
  ReadItem r = items.readItem(kPasswordItem);
  EXPECT_EQ(r.kind, ReadItem::Kind::kError);
  EXPECT_EQ(r.status, -26275);
  item.notData = false;
  // The fault is used up by one call: this read fails with the given status, and the next one gets
  // the value again.
  keychain_.failNext[SimKeychain::Op::kCopyData] = -25308;
  r = items.readItem(kPasswordItem);
  EXPECT_EQ(r.kind, ReadItem::Kind::kError);
  EXPECT_EQ(r.status, -25308);
  EXPECT_EQ(items.readItem(kPasswordItem).value, "v");
  // A value far beyond what the app writes is refused both ways.
  EXPECT_FALSE(items.writeItem(std::string(ItemStore::kMaxValue + 1, 'x'), kPasswordItem, "l"));
  EXPECT_EQ(items.readItem(kPasswordItem).value, "v");
}

// A write that fails leaves the item as it was: the password and its trust
// list are never deleted ahead of a new copy.
TEST_F(TrustTest, FailedWriteLosesNothing) {
  auto ada = pairPhone("ADA", "Ada's iPhone");
  storePassword(kAccountPassword, std::vector<TrustedDevice>{{"ADA", ada.publicKey()}});
  // A password macOS cannot check is saved anyway, so the write is tried.
  account_.setReachable(false);
  // An item exists, so saving goes through an update; after removePassword() below it is an add
  // that has to fail.
  keychain_.failNext[SimKeychain::Op::kUpdate] = -34;
  std::optional<std::string> message = run(model().savePassword("another password"));
  EXPECT_EQ(message, "Couldn't save it to the keychain (The disk is full.).");
  auto kept = stored();
  ASSERT_TRUE(kept && kept->trusted);
  EXPECT_EQ(kept->password.str(), kAccountPassword);
  EXPECT_EQ(kept->trusted->size(), 1u);
  EXPECT_TRUE(model().hasPassword());
  // Counted before removePassword() below, whose own delete isn't what this checks.
  EXPECT_EQ(keychain_.calls[SimKeychain::Op::kRemove], 0);

  // With nothing saved, a failed add leaves nothing saved and says so.
  model().removePassword();
  keychain_.failNext[SimKeychain::Op::kAdd] = -34;
  message = run(model().savePassword(kAccountPassword));
  EXPECT_TRUE(message);
  EXPECT_FALSE(model().hasPassword());
}

TEST_F(TrustTest, SavingDecidesWhomToKeep) {
  auto ada = pairPhone("ADA", "Ada's iPhone");
  auto bob = pairPhone("BOB", "Bob's iPhone");
  // trusted, toConfirm and log are compared only when message is nullopt, as a refused password
  // ends its round early. A null before leaves the keychain as the previous case left it.
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string typed;
    std::optional<std::string> message;
    std::set<std::string> trusted;  // afterwards
    std::set<std::string> toConfirm;
    std::string log;
  };
  const std::vector<TrustedDevice> adaTrusted = {{"ADA", ada.publicKey()}};
  // The cases share one model and keychain, so order matters: the first three need nothing stored
  // yet, and the fourth needs BOB waiting, as the third left him. In the fourth ADA is on the
  // stored list and drops out of the waiting set.
  const Case cases[] = {
      {"empty", nullptr, "", "Enter your password.", {}, {}, ""},
      {"wrong", nullptr, "nope", "That isn't the login password for ada.", {}, {}, ""},
      {"nothing saved",
       nullptr,
       kAccountPassword,
       std::nullopt,
       {},
       {"ADA", "BOB"},
       "Saved your Mac password. Confirm your iPhones in the menu."},
      {"same password keeps the list and who still waits",
       [&] { storePassword(kAccountPassword, adaTrusted); },
       kAccountPassword,
       std::nullopt,
       {"ADA"},
       {"BOB"},
       "Saved your Mac password. Confirm your iPhones in the menu."},
      {"old format",
       [&] { storePassword(kAccountPassword, std::nullopt); },
       kAccountPassword,
       std::nullopt,
       {},
       {"ADA", "BOB"},
       "Saved your Mac password. Confirm your iPhones in the menu."},
      {"different, old one out of date",
       [&] { storePassword("old", adaTrusted); },
       kAccountPassword,
       std::nullopt,
       {},
       {"ADA", "BOB"},
       "Saved your Mac password. Confirm your iPhones in the menu."},
      {"a password that cannot be checked is saved anyway",
       [&] {
         storePassword(kAccountPassword, adaTrusted);
         // Neither password can be checked now. The typed one isn't known to be wrong, so it is
         // saved; the stored one isn't known to be right, so ADA loses its place on the list.
         account_.setReachable(false);
       },
       "new but unchecked",
       std::nullopt,
       {},
       {"ADA", "BOB"},
       "Saved your Mac password. Confirm your iPhones in the menu."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes a case that cut off the directory.
    account_.setReachable(true);
    if (c.before) c.before();
    size_t logs = model().log().size();
    std::optional<std::string> message = run(model().savePassword(c.typed));
    EXPECT_EQ(message, c.message);
    if (c.message) {
      EXPECT_EQ(model().log().size(), logs);
      continue;
    }
    ASSERT_TRUE(model().trustedDeviceIds());
    EXPECT_EQ(*model().trustedDeviceIds(), c.trusted);
    EXPECT_EQ(model().devicesToConfirm(), c.toConfirm);
    EXPECT_EQ(lastLog(), c.log);
    EXPECT_TRUE(model().hasPassword());
  }
}

TEST_F(TrustTest, ConfirmRemoveAndUnlockOnlyWhenTrusted) {
  auto ada = pairPhone("ADA", "Ada's iPhone");
  EXPECT_FALSE(run(model().savePassword(kAccountPassword)));
  ASSERT_TRUE(model().devicesToConfirm().contains("ADA"));
  screen_.setLocked(true);
  // The saved password is right, but ADA isn't on the trust list yet: that is passwordFor()'s 403,
  // not one of verifiedContents()'s 409s.
  EXPECT_EQ(command(ada, action::unlock).status, 403);
  EXPECT_TRUE(screen_.locked());

  run(model().confirmDevice("NOT-WAITING"));
  EXPECT_TRUE(model().trustedDeviceIds()->empty());
  run(model().confirmDevice("ADA"));
  EXPECT_EQ(*model().trustedDeviceIds(), std::set<std::string>{"ADA"});
  EXPECT_TRUE(model().devicesToConfirm().empty());
  EXPECT_EQ(lastLog(), "Confirmed Ada's iPhone");
  EXPECT_EQ(command(ada, action::unlock).status, 200);
  EXPECT_FALSE(screen_.locked());

  model().removeDevice("ADA");
  EXPECT_TRUE(model().devices().empty());
  // The item and its password remain; an empty set, not nullopt, shows that the list is still
  // there.
  EXPECT_TRUE(model().trustedDeviceIds()->empty());
  EXPECT_EQ(lastLog(), "Removed Ada's iPhone");

  model().removePassword();
  EXPECT_FALSE(stored());
  EXPECT_FALSE(model().hasPassword());
  EXPECT_FALSE(model().trustedDeviceIds());
  EXPECT_EQ(lastLog(), "Removed the saved Mac password");
}

TEST_F(TrustTest, StartConvertsAStillValidOldItem) {
  auto ada = pairPhone("ADA", "Ada's iPhone");
  storePassword(kAccountPassword, std::nullopt);
  // A fresh model meets the old item as at app start. The pairing must outlast the old model,
  // since ADA is expected in the waiting set below.
  model_.reset();
  AppModel& m = model();
  EXPECT_FALSE(m.trustedDeviceIds());
  m.start();
  // The conversion is a coroutine that waits for the password check, so the loop has to run before
  // its result can be seen.
  loop_.runUntilIdle();
  ASSERT_TRUE(m.trustedDeviceIds());
  EXPECT_TRUE(m.trustedDeviceIds()->empty());
  EXPECT_EQ(m.devicesToConfirm(), std::set<std::string>{"ADA"});
  auto converted = stored();
  ASSERT_TRUE(converted && converted->trusted);
  auto item = keychain_.items.find({"app.quillmoor.Quillmoor.login-password", "ada"});
  ASSERT_NE(item, keychain_.items.end());
  // The leading NUL shows that the item was rewritten in the new format.
  EXPECT_EQ(item->second.value.front(), '\0');
}

}  // namespace
}  // namespace qm::mac
