/*
 * Follows a push from the text a computer sends to the line that gets logged. parseAgentFrame must
 * accept four kinds of frame and refuse malformed ones with a telling error, Push must write its
 * exact JSON, and LogPushSink must log one line with the tokens cut short. The tests share one
 * valid token and one valid card id and otherwise stand alone. Output is compared as exact text,
 * but for errors a fragment of the message is enough.
 */
#include "relay/push.h"

#include <gtest/gtest.h>

#include <vector>

#include "relay/frames.h"
#include "relay/log.h"

namespace qm::relay {
namespace {

// 64 hex digits, which the parser accepts; below it refuses the three characters "abc" and 64
// times 'g' as push tokens.
const std::string kToken(64, 'a');
// Also 64 characters, 63 zeros and one f. Lower case matters: 64 times 'F' is refused below as a
// card id.
const std::string kCardId = std::string(63, '0') + "f";

TEST(AgentFrameTest, ReadsEveryKindOfFrame) {
  auto ping = parseAgentFrame("ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, AgentFrame::Kind::kPing);

  // The body travels as a JSON string, so its quotes are escaped here. Parsing takes off that one
  // level and leaves the inner JSON as plain text.
  auto response = parseAgentFrame(R"({"id":"r1","status":403,"body":"{\"error\":\"No.\"}"})");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->kind, AgentFrame::Kind::kResponse);
  EXPECT_EQ(response->response.id, "r1");
  EXPECT_EQ(response->response.status, 403);
  EXPECT_EQ(response->response.body, R"({"error":"No."})");

  auto notify = parseAgentFrame(R"({"notify":{"machineName":"desk","pushTokens":[")" + kToken +
                                R"("],"expiresIn":60}})");
  ASSERT_TRUE(notify) << notify.error().message();
  EXPECT_EQ(notify->kind, AgentFrame::Kind::kNotify);
  EXPECT_EQ(notify->notify.pushTokens, std::vector<std::string>{kToken});
  EXPECT_EQ(notify->notify.expiresIn, 60);

  auto card = parseAgentFrame(
      R"({"card":{"approvals":[{"detail":"d","expiresIn":5,"id":"a1","title":"t"}],"cards":[")" +
      kCardId + R"("],"locked":true}})");
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_EQ(card->kind, AgentFrame::Kind::kCard);
  ASSERT_EQ(card->card.approvals.size(), 1u);
  // Compared as an optional, so that an absent field fails the check just as false would.
  EXPECT_EQ(card->card.locked, std::optional<bool>(true));
}

TEST(AgentFrameTest, RefusesMalformedFrames) {
  struct Case {
    std::string text;
    // Only a part of the expected message, so the words around it may change without breaking the
    // case.
    std::string_view error;
  } cases[] = {
      {"pong", "not JSON"},
      {"PING", "not JSON"},
      {"", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"{}", "not a relay frame"},
      {R"({"id":"r1","status":"200","body":"{}"})", "status"},
      {R"({"id":"","status":200,"body":"{}"})", "id missing"},
      {R"({"id":")" + std::string(101, 'x') + R"(","status":200,"body":"{}"})", "too long"},
      {R"({"id":"r1","status":99,"body":"{}"})", "status out of range"},
      {R"({"id":"r1","status":600,"body":"{}"})", "status out of range"},
      {R"({"notify":{"machineName":"m","pushTokens":[]}})", "no push tokens"},
      {R"({"notify":{"machineName":"m","pushTokens":["abc"]}})", "malformed push token"},
      {R"({"notify":{"machineName":"m","pushTokens":[")" + std::string(64, 'g') + R"("]}})",
       "malformed push token"},
      {R"({"notify":{"machineName":"m","pushTokens":[")" + kToken + R"(",")" + kToken + R"("]}})",
       "repeated"},
      {R"({"notify":{"machineName":"m","pushTokens":[")" + kToken + R"("],"expiresIn":-1}})",
       "expiresIn"},
      {R"({"notify":"x"})", "notify"},
      {R"({"card":{"approvals":[],"cards":[]}})", "no card ids"},
      {R"({"card":{"approvals":[],"cards":[")" + std::string(64, 'F') + R"("]}})",
       "malformed card id"},
      {R"({"card":{"approvals":[{"id":"","title":"t"}],"cards":[")" + kCardId + R"("]}})",
       "approval id"},
      {R"({"card":{"approvals":[{"id":"a","title":")" + std::string(1201, 't') +
           R"("}],"cards":[")" + kCardId + R"("]}})",
       "too long"},
  };
  for (const Case& c : cases) {
    // Some cases run past 1200 characters, so the trace shows just the first 80.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto frame = parseAgentFrame(c.text);
    // An accepted frame has no error for the next line to read, so the test stops here and the
    // remaining cases do not run.
    ASSERT_FALSE(frame);
    EXPECT_NE(frame.error().message().find(c.error), std::string::npos) << frame.error().message();
  }
}

TEST(PushTest, WritesTheMachineAndTheRecord) {
  Push notify{"M1", Notify{"desk", {kToken}, 30}};
  EXPECT_EQ(notify.toJSON(), R"({"machineId":"M1","notify":{"machineName":"desk","pushTokens":[")" +
                                 kToken + R"("],"expiresIn":30}})");
  // An unset locked must leave its key out of the JSON, while an empty approvals list is still
  // written as [].
  Push card{"M1", Card{{}, {kCardId}, std::nullopt}};
  EXPECT_EQ(card.toJSON(),
            R"({"machineId":"M1","card":{"approvals":[],"cards":[")" + kCardId + R"("]}})");
}

TEST(LogPushSinkTest, LogsOneLineWithTokensShortened) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view line) { lines.emplace_back(line); });
  LogPushSink sink(log);
  // 70 characters with a distinct start, so the log must show 01234567 for this token and aaaaaaaa
  // for the other.
  std::string token2 = "0123456789" + std::string(60, 'b');
  sink.deliver(Push{"M1", Notify{"Anna's desk", {kToken, token2}, 30}});
  sink.deliver(Push{"M1", Card{{}, {kCardId}, false}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "event=push_notify machine=M1 name=\"Anna's desk\" "
            "tokens=aaaaaaaa\u2026,01234567\u2026 expires_in=30");
  EXPECT_EQ(lines[1], "event=push_card machine=M1 cards=00000000\u2026 approvals=0 locked=false");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kToken), std::string::npos);
    EXPECT_EQ(line.find(kCardId), std::string::npos);
  }
}

TEST(LogTest, QuotesValuesThatWouldBreakTheLine) {
  // An empty value is quoted so that it stays visible, and a newline is written as an escape so
  // that one event stays on one line.
  EXPECT_EQ(formatLogLine("e", {{"a", "plain"}, {"b", "two words"}, {"c", ""}, {"d", "x=\"y\"\n"}}),
            "event=e a=plain b=\"two words\" c=\"\" d=\"x=\\\"y\\\"\\n\"");
  EXPECT_EQ(shortToken("0123456789abcdef"), "01234567\u2026");
  // A value shorter than the usual eight characters must not appear whole: of four, two are shown.
  EXPECT_EQ(shortToken("abcd"), "ab\u2026");
}

}  // namespace
}  // namespace qm::relay
