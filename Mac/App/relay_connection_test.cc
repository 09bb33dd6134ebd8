// The relay connection on virtual time: its address, its retry schedule,
// the heartbeat and silence, replacement and stale generations, requests
// and sends.
#include "Mac/App/relay_connection.h"

#include <gtest/gtest.h>

#include "Mac/Sim/fake_websockets.h"
#include "Mac/Sim/loops.h"
#include "core/protocol.h"

namespace qm::mac {
namespace {

using std::chrono::seconds;

// Drives a RelayConnection with fake sockets on a loop whose clock moves when a test advances it,
// so waits of seconds can be compared exactly. A test calls connect(), drains the loop, then
// opens, refuses or fails the newest fake task and drains again before reading the result, because
// completions are delivered by the loop. The fixture collects state changes and handled paths as
// they happen. The address table stands apart and needs neither loop nor socket.
TEST(AgentSocketURL, FromTheRelayBase) {
  struct Case {
    const char* relay;
    const char* url;  // nullptr: refused
  };
  // Exactly "http" gives ws; "ws", upper-case "HTTP" and a missing scheme all give wss. A path on
  // the relay is kept, so "/relay" becomes "/relay/v1/agent/M-1", and a trailing slash is not
  // doubled.
  const Case cases[] = {
      {"https://relay.example.org/", "wss://relay.example.org/v1/agent/M-1"},
      {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/v1/agent/M-1"},
      {"ws://relay.example.org", "wss://relay.example.org/v1/agent/M-1"},
      {"HTTP://relay.example.org", "wss://relay.example.org/v1/agent/M-1"},
      {"relay.example.org", "wss://relay.example.org/v1/agent/M-1"},
      {"https://example.org/relay", "wss://example.org/relay/v1/agent/M-1"},
      {"https://", nullptr},
      {"https://relay example.org", nullptr},
      {"https://user@relay.example.org", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay);
    Result<std::string> url = agentSocketURL(c.relay, "M-1");
    // The null marker is tested first because comparing a std::string with a null pointer is
    // undefined.
    if (c.url == nullptr) {
      EXPECT_FALSE(url);
    } else {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, c.url);
    }
  }
}

class RelayConnectionTest : public ::testing::Test {
 protected:
  RelayConnectionTest() {
    // Set once the connection has been built, so the initial "Not started" state never enters
    // changes_.
    connection_.onStateChange = [this](const RelayState& s) { changes_.push_back(s); };
  }
  VirtualLoop loop_;
  FakeWebSockets sockets_;
  std::vector<RelayState> changes_;
  std::vector<std::string> handled_;
  // Declared after the loop, the sockets and both vectors, so it is destroyed before them: the
  // connection refers to the first two and its callbacks write to the others.
  RelayConnection connection_{
      loop_,
      sockets_,
      "http://127.0.0.1:8787",
      "M-1",
      "secret",
      [this](std::string path, std::string) -> Task<RelayConnection::Answer> {
        // Noted before the sleep, so a test can tell a request that has started from one that has
        // been answered. The two seconds leave room to reconnect in between.
        handled_.push_back(path);
        co_await loop_.sleep(seconds(2));
        co_return RelayConnection::Answer{200, "{\"ok\":true}"};
      }};

  void open() {
    connection_.connect();
    // Drained before last() is read, so that it names the task of this connect() and not an
    // earlier one.
    loop_.runUntilIdle();
    sockets_.last().open();
    loop_.runUntilIdle();
  }
  // Seconds from now until the next task is made.
  double secondsToNextTask() {
    // Each connect() raises the generation, so a rise marks the retry even when the new task is
    // never opened.
    uint64_t before = connection_.generation();
    Time start = loop_.now();
    EXPECT_TRUE(loop_.runUntil([&] { return connection_.generation() > before; }));
    return std::chrono::duration<double>(loop_.now() - start).count();
  }
};

TEST_F(RelayConnectionTest, OpensWithTheBearerAndConnects) {
  connection_.connect();
  loop_.runUntilIdle();
  ASSERT_EQ(sockets_.tasks.size(), 1u);
  EXPECT_EQ(sockets_.last().request.url, "ws://127.0.0.1:8787/v1/agent/M-1");
  EXPECT_EQ(sockets_.last().request.bearer, "secret");
  EXPECT_EQ(sockets_.last().request.timeout, seconds(15));
  EXPECT_TRUE(sockets_.last().resumed);
  EXPECT_EQ(connection_.state(), RelayState::connecting());
  sockets_.last().open();
  loop_.runUntilIdle();
  EXPECT_EQ(connection_.state(), RelayState::connected());
  EXPECT_EQ(changes_, (std::vector<RelayState>{RelayState::connecting(), RelayState::connected()}));
}

TEST_F(RelayConnectionTest, RetriesAfter1_2_5_10_30SecondsAndAgainAfterAnOpen) {
  connection_.connect();
  loop_.runUntilIdle();
  std::vector<double> waits;
  // Six failures against five delays: the sixth wait shows that the last delay, 30 s, repeats.
  // None of these tasks opens, so the failure count keeps growing.
  for (int i = 0; i < 6; ++i) {
    sockets_.last().fail("The Internet connection appears to be offline.");
    loop_.runUntilIdle();
    EXPECT_EQ(connection_.state(),
              RelayState::offline("The Internet connection appears to be offline."));
    waits.push_back(secondsToNextTask());
  }
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 5, 10, 30, 30}));
  sockets_.last().open();
  loop_.runUntilIdle();
  // An open clears the count, which is why the next wait is 1 s again and not 30.
  EXPECT_EQ(connection_.failures(), 0);
  sockets_.last().fail("lost");
  loop_.runUntilIdle();
  EXPECT_EQ(secondsToNextTask(), 1);
}

TEST_F(RelayConnectionTest, RefusedUpgradeNamesTheStatus) {
  connection_.connect();
  loop_.runUntilIdle();
  sockets_.last().refuse(401);
  loop_.runUntilIdle();
  EXPECT_EQ(connection_.state(),
            RelayState::offline("The relay refused the connection (HTTP 401)"));
  // The cancel that follows the failure does not count as a second one.
  EXPECT_EQ(connection_.failures(), 1);
}

TEST_F(RelayConnectionTest, AnAddressWithoutWebSocketURLFailsOnTheSchedule) {
  RelayConnection bad(loop_, sockets_, "https://", "M-1", "secret",
                      [](std::string, std::string) -> Task<RelayConnection::Answer> {
                        co_return RelayConnection::Answer{};
                      });
  bad.connect();
  loop_.runUntilIdle();
  EXPECT_EQ(bad.state().kind(), RelayState::Kind::kOffline);
  EXPECT_NE(bad.state().reason().find("gives no WebSocket address"), std::string::npos);
  // No socket is made for such an address, yet the failure takes the usual schedule: one second
  // later the generation has risen by one.
  EXPECT_TRUE(sockets_.tasks.empty());
  uint64_t generation = bad.generation();
  loop_.advance(seconds(1));
  EXPECT_EQ(bad.generation(), generation + 1);
}

TEST_F(RelayConnectionTest, PongsKeepItUpAndSilenceEndsItBetween50And70Seconds) {
  open();
  // Six rounds of 20 s make 120 s, well past the 50 s silence limit, so still being connected
  // shows that the pongs count as being heard.
  for (int i = 0; i < 6; ++i) {
    loop_.advance(seconds(20));
    EXPECT_EQ(sockets_.last().sent.back(), "ping");
    sockets_.last().deliver("pong");
    loop_.runUntilIdle();
  }
  EXPECT_EQ(connection_.state(), RelayState::connected());
  Time lastHeard = loop_.now();
  ASSERT_TRUE(loop_.runUntil([&] { return !connection_.state().isConnected(); }));
  EXPECT_EQ(connection_.state(), RelayState::offline("The relay stopped answering"));
  Duration silent = loop_.now() - lastHeard;
  EXPECT_GT(silent, seconds(50));
  // The upper bound is the silence limit plus one heartbeat, 50 + 20 s.
  EXPECT_LE(silent, seconds(70));
  EXPECT_TRUE(sockets_.tasks.empty() || sockets_.last().cancelled);
}

TEST_F(RelayConnectionTest, ConnectReplacesTheTaskAndOldEventsChangeNothing) {
  open();
  FakeWebSockets::Task* old = &sockets_.last();
  connection_.connect();
  loop_.runUntilIdle();
  EXPECT_TRUE(old->cancelled ||
              std::find(sockets_.tasks.begin(), sockets_.tasks.end(), old) == sockets_.tasks.end());
  EXPECT_EQ(connection_.state(), RelayState::connecting());
  // Replacing a live task is not a failure, so the retry schedule stays at its start.
  EXPECT_EQ(connection_.failures(), 0);
  sockets_.last().open();
  loop_.runUntilIdle();
  EXPECT_EQ(connection_.state(), RelayState::connected());
  // A pending retry is cancelled by an outside connect.
  sockets_.last().fail("lost");
  loop_.runUntilIdle();
  uint64_t generation = connection_.generation();
  connection_.connect();
  loop_.runUntilIdle();
  // Five seconds outlast the 1 s retry that was pending; a generation only one higher shows that
  // it did not fire as well.
  loop_.advance(seconds(5));
  EXPECT_EQ(connection_.generation(), generation + 1);
}

TEST_F(RelayConnectionTest, RequestsAreAnsweredOnTheirOwnTask) {
  open();
  sockets_.last().deliver(RelayRequest{"r1", "/v1/hello", "{}"}.toJSON());
  sockets_.last().deliver("not json");
  sockets_.last().deliver("binary", /*isText=*/false);
  loop_.runUntilIdle();
  // Text that does not parse and a binary message are dropped without reaching the handler or
  // ending the connection.
  EXPECT_EQ(handled_, std::vector<std::string>{"/v1/hello"});
  loop_.advance(seconds(2));
  // Two seconds end the handler's sleep but fall short of the 20 s heartbeat, so the answer is the
  // one message sent.
  ASSERT_EQ(sockets_.last().sent.size(), 1u);
  auto response = RelayResponse::fromJSON(sockets_.last().sent.back());
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, (RelayResponse{"r1", 200, "{\"ok\":true}"}));

  // An answer ready after a reconnect goes to the old task and is lost.
  sockets_.last().deliver(RelayRequest{"r2", "/v1/hello", "{}"}.toJSON());
  // Drained so that the handler starts, and holds the old task, before connect() replaces it.
  loop_.runUntilIdle();
  connection_.connect();
  loop_.runUntilIdle();
  sockets_.last().open();
  loop_.advance(seconds(2));
  EXPECT_TRUE(sockets_.last().sent.empty());
}

TEST_F(RelayConnectionTest, SendOnlyWhileConnected) {
  connection_.connect();
  loop_.runUntilIdle();
  // Optional, so that a send that has not finished is distinct from one that returned false.
  std::optional<bool> sent;
  asio::co_spawn(loop_.executor(), connection_.send("{\"card\":{}}"),
                 [&](std::exception_ptr, bool b) { sent = b; });
  loop_.runUntilIdle();
  // A send while connecting ends at once with false; it neither waits for the open nor queues the
  // text.
  EXPECT_EQ(sent, false);
  EXPECT_TRUE(sockets_.last().sent.empty());
  sockets_.last().open();
  loop_.runUntilIdle();
  // Cleared so that the result of the first send cannot pass for that of the second.
  sent.reset();
  asio::co_spawn(loop_.executor(), connection_.send("{\"card\":{}}"),
                 [&](std::exception_ptr, bool b) { sent = b; });
  loop_.runUntilIdle();
  EXPECT_EQ(sent, true);
  EXPECT_EQ(sockets_.last().sent.back(), "{\"card\":{}}");
}

}  // namespace
}  // namespace qm::mac
