/*
 * Checks the brand addresses and relay matching against the settings of the build itself, so the
 * expectations hold for whichever hosts and prefix were configured. Hosts outside the hosted pair
 * are reserved example names.
 */
#include "AppCore/brand.h"

#include <gtest/gtest.h>

namespace qm::Brand {
namespace {

TEST(BrandTest, KeychainServiceIsThePrefixAndTheSuffix) {
  EXPECT_EQ(keychainService("login-password"), std::string(QM_APP_ID_PREFIX) + "login-password");
  EXPECT_EQ(std::string(QM_APP_ID_PREFIX).back(), '.');
  // A suffix starting with a letter can only meet a double dot if the prefix itself contains one
  // or ends in two.
  EXPECT_EQ(keychainService("agent-secret").find(".."), std::string::npos);
}

TEST(BrandTest, WebAddressesHangOffTheWebsite) {
  EXPECT_TRUE(website().starts_with("https://"));
  // The page addresses append a path starting with a slash, so the website must not end in one.
  EXPECT_NE(website().back(), '/');
  EXPECT_EQ(download(), website() + "/download");
  EXPECT_EQ(docs(), website() + "/docs");
  EXPECT_EQ(privacyPolicy(), website() + "/privacy");
  // The default relay is one of the hosted ones.
  EXPECT_TRUE(isHostedRelay(relay())) << relay();
}

TEST(BrandTest, RecognisesTheHostedRelay) {
  const std::string host = QM_HOSTED_RELAY_HOST;
  const std::string alt = QM_HOSTED_RELAY_ALT_HOST;
  std::string upper = host;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    bool hosted;
  };
  // The near misses keep the hosted name but move it: in front of a longer domain, into the path,
  // or followed by two dots, of which only one is removed.
  const Case cases[] = {
      {"https://" + host, true},
      {"https://" + alt + "/v1", true},
      {"https://" + upper, true},
      {"https://" + host + ".", true},
      {"https://" + host + "..", false},
      {"wss://" + host + ":443/path?q=1", true},
      {"https://relay.example.org", false},
      {"https://" + host + ".example.org", false},
      {"https://evil.example/" + host, false},
      {"https://user@" + host, true},
      {"quillmoor:pair?d=x", false},  // no host
      {"", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isHostedRelay(c.url), c.hosted);
  }
}

TEST(BrandTest, SameRelay) {
  const std::string host = QM_HOSTED_RELAY_HOST;
  const std::string alt = QM_HOSTED_RELAY_ALT_HOST;
  EXPECT_TRUE(isSameRelay("https://" + host, "https://" + alt));
  EXPECT_TRUE(isSameRelay("https://relay.example.org", "https://relay.example.org"));
  EXPECT_FALSE(isSameRelay("https://relay.example.org", "https://other.example.org"));
  // With only one side hosted, the comparison falls back to the text of the URLs.
  EXPECT_FALSE(isSameRelay("https://" + host, "https://relay.example.org"));
}

}  // namespace
}  // namespace qm::Brand
