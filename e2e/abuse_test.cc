// The relay under attack, as processes on loopback and for a few seconds
// each: one address opening connections without end, and a computer
// flooding frames. The real agent and phone must keep working, and the
// relay's log must stay short.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/protocol.h"
#include "e2e/harness.h"
#include "net/websocket.h"

namespace qm::e2e {
namespace {

constexpr auto kAbuseTime = 3s;

size_t linesOf(const std::string& output) {
  return static_cast<size_t>(std::count(output.begin(), output.end(), '\n'));
}

class AbuseTest : public testing::Test {
 protected:
  void SetUp() override {
    if (buildDir().empty()) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
    ASSERT_TRUE(relay_.start());
    agent_.emplace(dir_ / "agent", relay_.url());
    Status started = agent_->start();
    ASSERT_TRUE(started) << started.error().message();
    Result<std::string> invite = agent_->invite();
    ASSERT_TRUE(invite) << invite.error().message();
    ASSERT_TRUE(phone_.pair(*invite));
  }

  TempDir dir_;
  // Small caps, so that the attack reaches them within the test's seconds.
  // The phone's own requests are not what is measured here: it asks as
  // fast as it can, which an optimised build does faster than the default
  // request rates allow.
  Relay relay_{dir_.path(),
               {"--max-connections", "300", "--max-connections-per-address", "30", "--connect-rate",
                "1000", "--connect-burst", "1000", "--request-rate", "1000", "--request-burst",
                "1000", "--machine-request-rate", "1000", "--machine-request-burst", "1000"}};
  std::optional<Agent> agent_;
  Phone phone_{dir_ / "phone"};
};

TEST_F(AbuseTest, OneAddressOpeningConnectionsWithoutEndLocksNobodyOut) {
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread attacker([&] {
    std::vector<int> held;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.66", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(relay_.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Connections that never say a word, held open, as many as it can.
    while (!stop && held.size() < 3000) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        continue;
      }
      held.push_back(fd);
      ++opened;
    }
    while (!stop) std::this_thread::sleep_for(10ms);
    for (int fd : held) ::close(fd);
  });
  auto deadline = std::chrono::steady_clock::now() + kAbuseTime;
  int hellos = 0;
  while (std::chrono::steady_clock::now() < deadline || hellos < 3) {
    Ran hello = phone_.run({"hello"});
    EXPECT_EQ(hello.status, 0) << hello.output;
    ++hellos;
    if (hello.status != 0) break;
  }
  stop = true;
  attacker.join();
  EXPECT_GT(opened.load(), 30);
  std::string log = relay_.process().output();
  EXPECT_NE(log.find("too many connections from this address"), std::string::npos) << log;
  EXPECT_LT(linesOf(log), 200u) << log;
}

TEST_F(AbuseTest, AComputerFloodingFramesKeepsTheLogShort) {
  WebSocketOptions options;
  options.bearer = SecretString("floodSecretfloodSecretfloodSecretfloodSecre");
  options.env = [](const char*) { return std::optional<std::string>(); };
  WebSocket flood(options);
  ASSERT_TRUE(
      flood.connect("ws://127.0.0.1:" + std::to_string(relay_.port()) + "/v1/agent/flood", 10s));
  const std::string notify =
      RelayNotification{Notify{"flood", {std::string(64, 'a')}, 60}}.toJSON();
  const std::string answer = RelayResponse{"no-such-request", 200, "{}"}.toJSON();
  auto deadline = std::chrono::steady_clock::now() + kAbuseTime;
  int sent = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& frame : {notify, answer, std::string("garbage")}) {
      ASSERT_TRUE(flood.sendText(frame, 10s));
      ++sent;
    }
  }
  // The relay read them all: it answers a ping sent after them.
  ASSERT_TRUE(flood.sendText("ping", 10s));
  for (;;) {
    Result<WebSocketMessage> m = flood.receive(20s);
    ASSERT_TRUE(m) << m.error().message();
    if (m->data == "pong") break;
  }
  EXPECT_GT(sent, 1000);
  EXPECT_EQ(phone_.run({"hello"}).status, 0);
  std::string log = relay_.process().output();
  EXPECT_EQ(log.find("event=push_notify"), std::string::npos) << "pushed to a token no phone gave";
  EXPECT_LT(linesOf(log), 200u) << log.substr(0, 4000);
}

}  // namespace
}  // namespace qm::e2e
