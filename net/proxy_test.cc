#include "net/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace qm {
namespace {

using ::testing::HasSubstr;

TEST(Proxy, NoProxyRules) {
  struct Case {
    std::string noProxy, host, port;
    bool want;
  } cases[] = {
      {"", "relay.example.com", "443", false},
      {"*", "relay.example.com", "443", true},
      {"example.com", "relay.example.com", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "relay.example.com", "443", true},
      {"*.example.com", "relay.example.com", "443", true},
      {"other.org, Example.COM ", "relay.example.com", "443", true},
      {"example.com:80", "relay.example.com", "443", false},
      {"example.com:443", "relay.example.com", "443", true},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"10.0.0.0/8", "relay.example.com", "443", false},
      {"127.0.0.1", "127.0.0.1", "8080", true},
      {"127.0.0.1:9", "127.0.0.1", "8080", false},
      {"[::1]:8080", "::1", "8080", true},
      {"::1", "::1", "8080", true},
      {"localhost", "127.0.0.1", "8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noProxy + " / " + c.host + ":" + c.port);
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.want);
  }
}

TEST(Proxy, ProxyFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool secure;
    std::string wantHost;  // empty: direct
    std::string wantPort;
    std::string wantAuth;
    std::string wantError;
  } cases[] = {
      {{}, true, "", "", "", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, true, "proxy", "3128", "", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, false, "", "", "", ""},
      {{{"http_proxy", "proxy.lan"}}, false, "proxy.lan", "80", "", ""},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       true,
       "upper",
       "1",
       "",
       ""},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, true, "lower", "2", "", ""},
      {{{"HTTPS_PROXY", "http://alice:s%3Acret@proxy:3128"}},
       true,
       "proxy",
       "3128",
       "Basic YWxpY2U6czpjcmV0",
       ""},
      {{{"HTTPS_PROXY", "http://[::1]:3128"}}, true, "::1", "3128", "", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"no_proxy", "relay.example.com"}},
       true,
       "",
       "",
       "",
       ""},
      {{{"HTTPS_PROXY", "socks5://proxy:1080"}}, true, "", "", "", "unsupported proxy scheme"},
      {{{"HTTPS_PROXY", "http://alice:secret@pro xy"}},
       true,
       "",
       "",
       "",
       "invalid proxy URL in HTTPS_PROXY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    Result<std::optional<HttpProxy>> got = proxyFor(c.secure, "relay.example.com", "443", env);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.wantError));
      EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("secret")));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (c.wantHost.empty()) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->host, c.wantHost);
    EXPECT_EQ((*got)->port, c.wantPort);
    EXPECT_EQ((*got)->authorization.str(), c.wantAuth);
  }
}

}  // namespace
}  // namespace qm
