#include "linux/cli/set_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "base/fs_testing.h"
#include "core/state.h"

namespace qm {
namespace {

TEST(CheckRelayURLTest, Table) {
  struct Case {
    std::string url;
    std::string want;  // the stored URL, or a piece of the error
    bool ok;
  } cases[] = {
      {"https://relay.example.org", "https://relay.example.org", true},
      {"https://relay.example.org/", "https://relay.example.org", true},
      {"HTTPS://relay.example.org:8443/quillmoor//", "HTTPS://relay.example.org:8443/quillmoor",
       true},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443", true},
      {"http://localhost:8787", "http://localhost:8787", true},
      {"http://127.0.0.1:8787/", "http://127.0.0.1:8787", true},
      {"http://127.8.9.10", "http://127.8.9.10", true},
      {"http://[::1]:8787", "http://[::1]:8787", true},
      // Plain HTTP away from this computer could be read and changed on the way.
      {"http://relay.example.org", "plain http:// is only for a relay on this computer", false},
      {"http://192.168.1.5:8787", "plain http:// is only for a relay on this computer", false},
      {"http://localhost.example.org", "plain http:// is only for a relay on this computer", false},
      {"wss://relay.example.org", "give the relay's https:// address", false},
      {"ws://localhost:8787", "give the relay's https:// address", false},
      {"ftp://relay.example.org", "must start with http:// or https://", false},
      {"relay.example.org", "", false},
      {"https://", "", false},
      {"https://ann:secret@relay.example.org", "must not carry a user name", false},
      {"https://relay.example.org/?x=1", "must not carry a user name, a query", false},
      {"https://relay.example.org/#top", "must not carry a user name, a query", false},
      {"https://relay.example.org/a b", "", false},
      {"https://relay.example.org/" + std::string(kMaxRelayURL, 'a'), "at most 2048", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    auto got = checkRelayURL(c.url);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_THAT(got.error().message(), testing::HasSubstr(c.want));
    }
  }
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// set-relay on a state directory of its own.
class SetRelayTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-relay-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    configDir_.emplace("QUILLMOOR_CONFIG_DIR", dir_.c_str());
    options_.out = &out_;
    options_.defaultRelay = "https://relay.default.example";
  }
  void TearDown() override {
    configDir_.reset();
    std::filesystem::remove_all(dir_);
  }

  State stored() {
    auto lock = lockState();
    EXPECT_TRUE(lock);
    auto state = loadState();
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : State{};
  }

  Status set(const std::string& url) {
    out_.str("");
    return setRelay(options_, url);
  }

  std::string dir_;
  std::optional<ScopedEnv> configDir_;
  ScopedEnv noOverride_{"QUILLMOOR_RELAY", nullptr};
  std::ostringstream out_;
  SetRelayOptions options_;
};

TEST_F(SetRelayTest, StoresTheRelayAndSaysWhatPairedIPhonesDo) {
  ASSERT_TRUE(set("https://relay.mine.example/")) << out_.str();
  EXPECT_EQ(stored().relay, "https://relay.mine.example");
  EXPECT_THAT(out_.str(), testing::StartsWith("The agent now connects through "
                                              "https://relay.mine.example (before: "));
  EXPECT_THAT(out_.str(), testing::Not(testing::HasSubstr("iPhones")));

  // With a paired phone, the message says it keeps the old relay.
  {
    auto lock = lockState();
    ASSERT_TRUE(lock);
    State s = *loadState();
    s.devices.push_back(PairedDevice{.id = "D1", .name = "Ann's\niPhone"});
    ASSERT_TRUE(s.save());
  }
  ASSERT_TRUE(set("http://127.0.0.1:8787"));
  EXPECT_EQ(stored().relay, "http://127.0.0.1:8787");
  EXPECT_EQ(out_.str(),
            "The agent now connects through http://127.0.0.1:8787 (before: "
            "https://relay.mine.example).\n"
            "iPhones paired before keep asking https://relay.mine.example, so they can't reach "
            "this computer until you pair them again with `quillmoor-agent pair`: Ann's iPhone.\n");

  ASSERT_TRUE(set("http://127.0.0.1:8787/"));
  EXPECT_EQ(out_.str(), "The agent already connects through http://127.0.0.1:8787.\n");

  ASSERT_TRUE(set("default"));
  EXPECT_EQ(stored().relay, "https://relay.default.example");
  EXPECT_EQ(stored().devices.size(), 1u);
}

TEST_F(SetRelayTest, RefusesWhileTheAgentRunsOrTheAddressIsBad) {
  ASSERT_TRUE(set("https://relay.first.example"));
  {
    auto held = lockState();  // as a running agent holds it
    ASSERT_TRUE(held);
    Status s = set("https://relay.second.example");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(errStateLocked));
    EXPECT_THAT(s.error().message(),
                testing::HasSubstr("the agent is running and holds its state; stop it first "
                                   "(`systemctl --user stop quillmoor-agent`)"));
  }
  Status bad = set("http://relay.second.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(stored().relay, "https://relay.first.example");
}

TEST_F(SetRelayTest, AFailedSaveKeepsTheOldRelay) {
  ASSERT_TRUE(set("https://relay.first.example"));
  FaultyFileSystem faulty(RealFileSystem::instance(), "rename");
  options_.fs = &faulty;
  Status s = set("https://relay.second.example");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(faulty.injected));
  EXPECT_EQ(out_.str(), "");
  options_.fs = &RealFileSystem::instance();
  EXPECT_EQ(stored().relay, "https://relay.first.example");
}

TEST_F(SetRelayTest, NamesAnOverrideInTheEnvironment) {
  ScopedEnv relay("QUILLMOOR_RELAY", "http://127.0.0.1:9999");
  ASSERT_TRUE(set("https://relay.first.example"));
  EXPECT_THAT(out_.str(), testing::HasSubstr("In this environment "
                                             "QUILLMOOR_RELAY=http://127.0.0.1:9999 overrides "
                                             "it.\n"));
  EXPECT_EQ(stored().relay, "https://relay.first.example");
}

}  // namespace
}  // namespace qm
