/*
 * Drives the client connection against a scripted TestWebSocketServer and checks both ends of the
 * wire: what the client's calls return and what the server's Peer saw. connectTo() makes the
 * accepted pairs that most tests start from; dials meant to fail build a WebSocket directly.
 * Blocking calls are checked through their results, callback operations through Handed, which
 * gathers events from the connection's thread for the test's thread to wait on. Objects that a
 * callback or a helper thread refers to must outlive its last use of them, so the order of
 * declarations and of waits matters here.
 */
#include "net/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/websocket_server.h"

namespace qm {
namespace {

using nettest::kPatience;
using nettest::Peer;
using nettest::TestWebSocketServer;
using ::testing::HasSubstr;

// Time-out for operations that should finish long before it. Cases that expect a time-out use
// 100ms instead, so the two cannot be confused.
constexpr auto kWait = std::chrono::seconds(10);

WebSocketOptions options(std::string bearer = "") {
  WebSocketOptions o;
  o.bearer = SecretString(std::move(bearer));
  o.userAgent = "qm-test";
  // A lookup that finds nothing differs from an empty `env`: the empty one reads the process
  // environment, where a proxy variable of the test machine could reroute the dial.
  o.env = [](const char*) { return std::optional<std::string>(); };  // no proxy
  return o;
}

// A connection to a server that accepted it, and the server's side of it.
struct Connected {
  std::unique_ptr<WebSocket> ws;
  std::shared_ptr<Peer> peer;
};

// Dials and then takes the server's side of the same connection. ASSERT_* cannot be used in a
// function that returns a value, so a failed dial is recorded and the pair is returned anyway;
// several tests therefore assert `peer` again before using it.
Connected connectTo(TestWebSocketServer& server, WebSocketOptions o = options()) {
  Connected c{std::make_unique<WebSocket>(std::move(o)), nullptr};
  Status s = c.ws->connect(server.url("/v1/agent/M"), kWait);
  EXPECT_TRUE(s) << s.error().message();
  c.peer = server.nextPeer();
  EXPECT_TRUE(c.peer);
  return c;
}

TEST(WebSocket, UpgradeCarriesBearerAndRefusalIsKept) {
  TestWebSocketServer server;
  {
    SCOPED_TRACE("accepted");
    Connected c = connectTo(server, options("s3cret"));
    std::optional<nettest::Upgrade> up = server.nextUpgrade();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->target, "/v1/agent/M");
    EXPECT_EQ(up->authorization, "Bearer s3cret");
    EXPECT_EQ(up->userAgent, "qm-test");
    EXPECT_FALSE(c.ws->refusal());
  }
  {
    SCOPED_TRACE("no bearer");
    Connected c = connectTo(server);
    std::optional<nettest::Upgrade> up = server.nextUpgrade();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->authorization, "");
  }
  {
    SCOPED_TRACE("refused");
    // 10 bytes of JSON, 2000 of filler and 2 to close make 2012, more than kMaxRefusalBody. The
    // kept body is the first 1024: the 10 bytes of opening and 1014 x's, with no closing quote.
    std::string body = R"({"error":")" + std::string(2000, 'x') + R"("})";
    server.script({{TestWebSocketServer::Kind::refuse, 401, body, "application/json"}});
    WebSocket ws(options("wrong"));
    Status s = ws.connect(server.url("/v1/agent/M"), kWait);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "HTTP 401");
    ASSERT_TRUE(ws.refusal());
    EXPECT_EQ(ws.refusal()->status, 401);
    EXPECT_EQ(ws.refusal()->contentType, "application/json");
    EXPECT_EQ(ws.refusal()->body, body.substr(0, kMaxRefusalBody));
    // A refused dial leaves no usable connection, so a send must fail rather than wait.
    EXPECT_FALSE(ws.sendText("late", kWait));
  }
}

TEST(WebSocket, MessagesBothWaysThenGoingAway) {
  TestWebSocketServer server;
  Connected c = connectTo(server);
  ASSERT_TRUE(c.peer);
  ASSERT_TRUE(c.ws->sendText("hello", kWait));
  // The explicit length matters: built from the literal alone, the string would stop at the
  // leading zero byte and be empty.
  ASSERT_TRUE(c.ws->sendBinary(std::string("\0\1", 2), kWait));
  EXPECT_EQ(c.peer->recv(), "hello");
  EXPECT_EQ(c.peer->recv(), std::string("\0\1", 2));
  c.peer->send("text");
  c.peer->send("bin", /*binary=*/true);
  Result<WebSocketMessage> m = c.ws->receive(kWait);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->text);
  EXPECT_EQ(m->data, "text");
  m = c.ws->receive(kWait);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, "bin");

  // A receive waiting on another thread ends with the close.
  auto waiting = std::async(std::launch::async, [&] { return c.ws->receive(kWait); });
  c.ws->close();
  // The end of the connection is awaited first, so the close code is read only once the peer is
  // done.
  EXPECT_EQ(c.peer->recv(), std::nullopt);
  EXPECT_EQ(c.peer->closeCode(), static_cast<int>(CloseCode::kGoingAway));
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  Result<WebSocketMessage> ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(errClosed)) << ended.error().message();
  Status late = c.ws->sendText("late", kWait);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(errClosed));
  c.ws->close();  // again: nothing happens
}

TEST(WebSocket, TimeOutsAndCancellationEndTheConnection) {
  TestWebSocketServer server;
  {
    SCOPED_TRACE("receive times out");
    Connected c = connectTo(server);
    Result<WebSocketMessage> m = c.ws->receive(100ms);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(errTimedOut)) << m.error().message();
    // The peer sees the end too: the time-out ended the whole connection, not just this one call.
    EXPECT_EQ(c.peer->recv(), std::nullopt);
    EXPECT_TRUE(c.ws->sendText("after", kWait).error().is(errClosed));
  }
  {
    // The receive's deadline is nearer than the one of the send before it:
    // the shorter one counts.
    SCOPED_TRACE("receive after a send with a longer time-out");
    Connected c = connectTo(server);
    ASSERT_TRUE(c.ws->sendText("first", kWait));
    EXPECT_EQ(c.peer->recv(), "first");
    auto waiting = std::async(std::launch::async, [&] { return c.ws->receive(100ms); });
    // The limit lies between the two deadlines: the receive should end after 100ms, the send's
    // deadline is 10 s away, and this waits 5 s. A receive that kept the older deadline would
    // still be pending.
    ASSERT_EQ(waiting.wait_for(kWait / 2), std::future_status::ready);
    Result<WebSocketMessage> m = waiting.get();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(errTimedOut)) << m.error().message();
  }
  {
    SCOPED_TRACE("send to a peer that stopped reading times out");
    TestWebSocketServer deaf;
    deaf.fallback({TestWebSocketServer::Kind::deaf});
    Connected c = connectTo(deaf);
    ASSERT_TRUE(c.peer);
    // 32 << 20 is 33554432 bytes, meant to be more than the socket buffers hold, so the write
    // stalls once they are full.
    Status s = c.ws->sendText(std::string(32 << 20, 'x'), 100ms);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(errTimedOut)) << s.error().message();
    EXPECT_TRUE(c.ws->sendText("after", kWait).error().is(errClosed));
  }
  {
    SCOPED_TRACE("receive cancelled");
    Connected c = connectTo(server);
    std::stop_source stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    Result<WebSocketMessage> m = c.ws->receive(kWait, stop.get_token());
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(errCancelled)) << m.error().message();
    EXPECT_EQ(c.peer->recv(), std::nullopt);
  }
  TestWebSocketServer hanging;
  hanging.fallback({TestWebSocketServer::Kind::hang});
  {
    SCOPED_TRACE("dial times out");
    WebSocket ws(options());
    Status s = ws.connect(hanging.url("/"), 100ms);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(errTimedOut)) << s.error().message();
  }
  {
    SCOPED_TRACE("dial cancelled");
    WebSocket ws(options());
    std::stop_source stop;
    // Declared after `ws` and `stop`, so it is destroyed before them. The destructor of a future
    // from std::async waits for its task, which keeps both alive for the dial even when an
    // assertion returns early.
    auto dial = std::async(std::launch::async,
                           [&] { return ws.connect(hanging.url("/"), kWait, stop.get_token()); });
    // The first connection is left over from the timed-out dial above, which used the same server.
    // Waiting for the second means that the stop reaches a dial already under way.
    ASSERT_TRUE(hanging.nextConnection());
    ASSERT_TRUE(hanging.nextConnection());  // the second one is this dial's
    stop.request_stop();
    ASSERT_EQ(dial.wait_for(kPatience), std::future_status::ready);
    Status s = dial.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(errCancelled)) << s.error().message();
  }
}

TEST(WebSocket, MessageLimit) {
  TestWebSocketServer server;
  WebSocketOptions o = options();
  o.maxMessage = 10;
  Connected c = connectTo(server, o);
  ASSERT_TRUE(c.peer);
  c.peer->send(std::string(10, 'x'));
  Result<WebSocketMessage> m = c.ws->receive(kWait);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data.size(), 10u);
  // The limit is inclusive: 10 bytes passed, and one more is refused on the same connection.
  c.peer->send(std::string(11, 'x'));
  m = c.ws->receive(kWait);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errMessageTooBig)) << m.error().message();
  EXPECT_EQ(c.peer->recv(), std::nullopt);
  EXPECT_EQ(c.peer->closeCode(), static_cast<int>(CloseCode::kTooBig));
}

// What the connection handed to callbacks, in order, with the thread each
// ran on.
struct Handed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::set<std::thread::id> threads;

  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(event));
    threads.insert(std::this_thread::get_id());
    // Notified while the lock is held: a waiter cannot return, and its test cannot destroy this
    // object, before notify_all() is done.
    cv.notify_all();
  }
  // Waits for at least `n` events, but no longer than kPatience, and returns a copy made under the
  // lock. After a time-out the copy is shorter than `n`, which the caller's comparison then
  // reports.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, kPatience, [&] { return events.size() >= n; });
    return events;
  }
};

TEST(WebSocket, CallbacksOnTheConnectionsThread) {
  TestWebSocketServer server;
  Connected c = connectTo(server);
  ASSERT_TRUE(c.peer);
  Handed handed;
  c.ws->receiveEach(
      [&](Result<WebSocketMessage> m) {
        handed.add(m ? "message " + m->data : "failed " + m.error().message());
      },
      kWait);
  // Queued sends go out in order with blocking ones between them.
  c.ws->sendTextLater("one", kWait, [&](Status s) { handed.add(s ? "sent one" : "lost one"); });
  // Returns after its own write, which is queued behind "one".
  ASSERT_TRUE(c.ws->sendText("two", kWait));
  c.ws->sendTextLater("three", kWait, [&](Status s) { handed.add(s ? "sent three" : "lost"); });
  EXPECT_EQ(c.peer->recv(), "one");
  EXPECT_EQ(c.peer->recv(), "two");
  EXPECT_EQ(c.peer->recv(), "three");
  // The peer answers only after it has read all three messages; the order expected below, sends
  // before messages, rests on that.
  c.peer->send("a");
  c.peer->send("b");
  EXPECT_THAT(handed.waitFor(4),
              ::testing::ElementsAre("sent one", "sent three", "message a", "message b"));
  // The failure comes last and once; later sends fail at once.
  c.peer->close();
  std::vector<std::string> events = handed.waitFor(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_THAT(events[4], ::testing::StartsWith("failed "));
  c.ws->sendTextLater("late", kWait, [&](Status s) {
    handed.add(s ? "sent late" : (s.error().is(errClosed) ? "closed" : s.error().message()));
  });
  EXPECT_EQ(handed.waitFor(6).back(), "closed");
  {
    // add() fills `threads` on the connection's thread, so the set is read under the same lock.
    std::lock_guard<std::mutex> lock(handed.mu);
    EXPECT_EQ(handed.threads.count(std::this_thread::get_id()), 0u);
  }
  // Two sends, two messages, one read failure and the late send make six; a failure handed over
  // twice would make seven.
  EXPECT_EQ(handed.events.size(), 6u);
}

TEST(WebSocket, CloseFromACallbackAndAPeerThatStopsReading) {
  {
    SCOPED_TRACE("a blocking send from a callback");
    TestWebSocketServer server;
    Connected c = connectTo(server);
    ASSERT_TRUE(c.peer);
    Handed handed;
    c.ws->receiveEach(
        [&](Result<WebSocketMessage> m) {
          // The last failure arrives when `c` is destroyed. By then `handed`, declared after it,
          // is gone, so this path must not touch it.
          if (!m) return;
          // It would wait for the thread it runs on.
          Status s = c.ws->sendText("echo " + m->data, kWait);
          handed.add(s ? "sent" : s.error().message());
          // Queuing does not block, so it is allowed here. Its `done` ignores the result and keeps
          // no reference to `handed`.
          c.ws->sendTextLater("later " + m->data, kWait, [](Status) {});
        },
        kWait);
    c.peer->send("ping");
    EXPECT_THAT(handed.waitFor(1), ::testing::ElementsAre(HasSubstr("own thread")));
    // The connection carries on.
    EXPECT_EQ(c.peer->recv(), "later ping");
  }
  {
    SCOPED_TRACE("close on the connection's thread");
    TestWebSocketServer server;
    Connected c = connectTo(server);
    ASSERT_TRUE(c.peer);
    Handed handed;
    c.ws->receiveEach(
        [&](Result<WebSocketMessage> m) {
          if (m) c.ws->close();  // must not wait for its own thread
          handed.add(m ? "message" : "failed");
        },
        kWait);
    c.peer->send("bye");
    // The callback calls close() before it records "message", so this order also shows that the
    // failure is not handed over from inside close().
    EXPECT_THAT(handed.waitFor(2), ::testing::ElementsAre("message", "failed"));
    EXPECT_EQ(c.peer->recv(), std::nullopt);
  }
  {
    SCOPED_TRACE("queue limit");
    TestWebSocketServer deaf;
    deaf.fallback({TestWebSocketServer::Kind::deaf});
    WebSocketOptions o = options();
    o.maxQueuedSends = 2;
    Connected c = connectTo(deaf, o);
    ASSERT_TRUE(c.peer);
    // The first message fills the socket buffers and its write stalls; two
    // more wait behind it, and the next one ends the connection: the stalled
    // write fails for that reason, the waiting ones as closed.
    Handed handed;
    const std::string big(32 << 20, 'x');
    for (int i = 0; i < 4; ++i) {
      c.ws->sendTextLater(big, kWait, [&](Status s) {
        handed.add(s                             ? "sent"
                   : s.error().is(errNotReading) ? "not reading"
                   : s.error().is(errClosed)     ? "closed"
                                                 : s.error().message());
      });
    }
    // Of the four, the first is being written, the second and third fill the queue of 2, and the
    // fourth overflows it. The first and fourth report errNotReading, the second and third
    // errClosed. Waiting for all four also ensures that no callback uses `handed` after it is
    // gone.
    EXPECT_THAT(handed.waitFor(4),
                ::testing::UnorderedElementsAre("not reading", "not reading", "closed", "closed"));
  }
}

TEST(WebSocket, RefusesOtherSchemes) {
  // The last URL has a valid scheme but an empty host. No server runs here: the error must come
  // from reading the URL, before any dial.
  for (std::string url : {"http://127.0.0.1:1/", "ftp://host/", "not a url", "ws:///nohost"}) {
    SCOPED_TRACE(url);
    WebSocket ws(options());
    Status s = ws.connect(url, kWait);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("URL"));
  }
}

}  // namespace
}  // namespace qm
