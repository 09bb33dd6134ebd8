/*
 * Runs command lines through the parser and then looks at the settings, the error text, the
 * derived connection caps and the verdict of Settings::check. Failures are matched by a fragment
 * of their message, so the rest of the wording can change without breaking a test. Most cases sit
 * in tables, and SCOPED_TRACE names the row that failed.
 */
#include "relay/settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::relay {
namespace {

// Lets a test write its arguments as a braced list, which a span can't be built from directly. The
// vector need only last for the call, as the settings hold their own strings.
Result<CommandLine> parse(std::vector<std::string_view> args) { return parseCommandLine(args); }

TEST(SettingsTest, ParsesOptionsInBothForms) {
  // Mixes "--name value" with "--name=value" so that a slip in how the parser advances would shift
  // the later options. The "=" inside the URL has to survive.
  auto cl = parse({"--listen", "[::1]:9000", "--db=/tmp/x.db", "--answer-timeout", "500ms",
                   "--max-pending=4", "--request-rate", "0.5", "--push-sink", "webhook",
                   "--webhook-url", "https://hooks.example/p?q=1"});
  ASSERT_TRUE(cl) << cl.error().message();
  const Settings& s = cl->settings;
  EXPECT_EQ(s.listenHost, "::1");
  EXPECT_EQ(s.listenPort, 9000);
  EXPECT_EQ(s.database, "/tmp/x.db");
  EXPECT_EQ(s.answerTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(s.maxPending, 4u);
  EXPECT_EQ(s.requestRate, 0.5);
  EXPECT_EQ(s.pushSink, "webhook");
  EXPECT_TRUE(s.check()) << s.check().error().message();
  EXPECT_FALSE(cl->help);

  auto help = parse({"--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
  // The head is assembled from name and placeholder, so this text appears only if the table
  // reached the help.
  EXPECT_NE(helpText().find("--tls-cert FILE"), std::string::npos);
}

TEST(SettingsTest, RefusesBadArguments) {
  // Several rows fail in different places behind the same message: "soon" has no digits, while
  // "0s" parses and is refused for being zero. Port 70000 fails in parseCount, yet the error
  // expected is the one from parseListen.
  struct Case {
    std::vector<std::string_view> args;
    std::string_view error;
  } cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "127.0.0.1"}, "--listen needs host:port"},
      {{"--listen", "127.0.0.1:70000"}, "--listen needs host:port"},
      {{"--behind-proxy=yes"}, "--behind-proxy takes no value"},
      {{"--push-sink", "apns"}, "--push-sink must be"},
      {{"--answer-timeout", "soon"}, "--answer-timeout needs a duration"},
      {{"--answer-timeout", "0s"}, "--answer-timeout needs a duration"},
      {{"--max-pending", "0"}, "--max-pending needs"},
      {{"--connect-rate", "-1"}, "--connect-rate needs a positive number"},
      {{"--max-connections", "0"}, "--max-connections needs a whole number"},
      {{"--max-connections-per-address", "x"}, "--max-connections-per-address needs"},
      {{"--forget-after", "30m"}, "--forget-after needs a duration of at least 1h"},
      {{"--forget-after", "180d"}, "--forget-after needs a duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto cl = parse(c.args);
    // Must be an ASSERT: the next line reads the error, which a successful result doesn't have.
    ASSERT_FALSE(cl);
    EXPECT_NE(cl.error().message().find(c.error), std::string::npos) << cl.error().message();
  }
}

TEST(SettingsTest, ConnectionCapsComeFromTheDescriptorLimitUnlessSet) {
  // Rows cover the floor of 16 (1024 descriptors), the one percent share (18000 gives 180),
  // rounding down (1'048'576 less 104'857 is 943'719, a hundredth of it 9437), and explicit caps
  // replacing either default.
  struct Case {
    std::vector<std::string_view> args;
    uint64_t descriptors;
    size_t total;
    size_t perAddress;
  } cases[] = {
      {{}, 1024, 922, 16},
      {{}, 20000, 18000, 180},
      {{}, 1'048'576, 943'719, 9437},
      {{"--max-connections", "100000"}, 1024, 100000, 1000},
      {{"--max-connections", "10"}, 1024, 10, 10},
      {{"--max-connections-per-address", "3"}, 20000, 18000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptors);
    auto cl = parse(c.args);
    ASSERT_TRUE(cl) << cl.error().message();
    ConnectionLimits limits = connectionLimits(cl->settings, c.descriptors);
    EXPECT_EQ(limits.total, c.total);
    EXPECT_EQ(limits.perAddress, c.perAddress);
  }
  // A notify rate of 0.5 is a valid number, so parsing accepts it; only check() refuses it for
  // being below 1.
  auto cl = parse({"--forget-after", "48h", "--notify-rate", "0.5"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->settings.forgetAfter, std::chrono::hours(48));
  EXPECT_FALSE(cl->settings.check());
}

TEST(SettingsTest, CheckRefusesUnsafeOrIncompleteSettings) {
  struct Case {
    std::string_view name;
    Settings settings;
    std::string_view error;  // empty: accepted
  };
  // Starts from the defaults and applies one change, so each case differs from an accepted
  // configuration only in what it names.
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  Case cases[] = {
      {"defaults", Settings{}, ""},
      {"public plain", with([](Settings& s) { s.listenHost = "0.0.0.0"; }),
       "refusing to serve plain HTTP"},
      {"public v6 plain", with([](Settings& s) { s.listenHost = "::"; }),
       "refusing to serve plain HTTP"},
      {"public behind proxy", with([](Settings& s) {
         s.listenHost = "0.0.0.0";
         s.behindProxy = true;
       }),
       ""},
      {"public tls", with([](Settings& s) {
         s.listenHost = "0.0.0.0";
         // Placeholders are enough, as check() looks only at whether the two strings are empty and
         // opens no file.
         s.tlsCert = "c";
         s.tlsKey = "k";
       }),
       ""},
      {"loopback 127.0.0.2", with([](Settings& s) { s.listenHost = "127.0.0.2"; }), ""},
      {"localhost", with([](Settings& s) { s.listenHost = "localhost"; }), ""},
      {"cert without key", with([](Settings& s) { s.tlsCert = "c"; }), "go together"},
      {"webhook without url", with([](Settings& s) { s.pushSink = "webhook"; }),
       "needs --webhook-url"},
      {"webhook ftp", with([](Settings& s) {
         s.pushSink = "webhook";
         s.webhookURL = "ftp://x/";
       }),
       "needs --webhook-url"},
      {"url without webhook", with([](Settings& s) { s.webhookURL = "http://x/"; }),
       "only with --push-sink webhook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.settings.check();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace qm::relay
