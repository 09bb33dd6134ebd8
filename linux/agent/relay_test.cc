/*
 * Checks the relay link end to end over real sockets: a WebSocket server on loopback plays the
 * relay, and FakeHost plays the agent and records what the link tells it. Tests of one connection
 * call serveRelay, directly when the dial is meant to fail or through Serving, which runs it on
 * another thread while the test acts as the remote peer. Tests of the reconnect loop call
 * runRelay, mostly with a wait hook that records delays instead of sleeping. Threads are ordered
 * by waiting for an event such as a log line, a ping or a blocked handler. The last part repeats
 * the exchange through a tinyproxy process.
 */
#include "linux/agent/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol.h"
#include "core/state.h"
#include "net/testing/pki.h"
#include "net/testing/websocket_server.h"

namespace qm {
namespace {

using nettest::kPatience;
using nettest::Peer;
using nettest::TestPki;
using nettest::Upgrade;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using TestRelay = nettest::TestWebSocketServer;

// --- The agent's side --------------------------------------------------------

class FakeHost : public RelayHost {
 public:
  // Read by relayTarget() without a lock, so a test fills it in before it starts the link.
  State state;

  // The id must come back in the upgrade's path, "/v1/agent/M-1", and the secret in its bearer
  // header.
  FakeHost() {
    state.machineId = "M-1";
    state.agentSecret = "s3cret-agent";
  }

  // Asks relayURL() rather than reading the relay field, so that the QUILLMOOR_RELAY variable can
  // take precedence.
  RelayTarget relayTarget() override {
    return {state.relayURL(), state.machineId, SecretString(state.agentSecret)};
  }
  // "/v1/block" waits for release(); anything else is echoed back.
  RelayAnswer handleRelayRequest(std::string_view path, std::string_view body) override {
    // The wait gives up the mutex, so many handlers can be parked here together and the logging
    // and status methods still get in. Once released_ is set it stays set, and later calls pass
    // straight through.
    if (path == "/v1/block") {
      std::unique_lock<std::mutex> lock(mu_);
      // Counts handlers that have ever entered and is never lowered, so waitBlocked(n) still
      // succeeds after some have left.
      blocked_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return {200, "{}"};
    }
    // The body is pasted in as raw JSON, not as a quoted string. The 404 for other paths lets a
    // test see that the path reached the handler too.
    return {path == "/v1/hello" ? 200 : 404, "{\"echo\":" + std::string(body) + "}"};
  }
  // "/v1/quick" is answered on the connection's thread; nothing else is.
  std::optional<RelayAnswer> answerAtOnce(std::string_view path, std::string_view body) override {
    if (path != "/v1/quick") return std::nullopt;
    return RelayAnswer{200, "{\"quick\":" + std::string(body) + "}"};
  }
  void setRelayStatus(std::string status) override {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_.push_back(std::move(status));
  }
  void setRelaySender(RelaySender sender) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Keeps just whether a writer was given, which is enough to check that it was handed over and
    // later withdrawn.
    senders_.push_back(sender != nullptr);
  }
  void setRelayPoster(RelayPoster poster) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Keeps the callable itself, and with it a share of its connection, so a test can still post
    // after the connection has ended.
    posters_.push_back(poster);
  }
  // Stays until `end` is requested: the predicate is constantly false, so nothing else finishes
  // the wait. serve() joins this thread before it returns, which makes the count in cardEnded_
  // final once a test has the outcome.
  void runRelayCard(std::stop_token end, RelaySender writer) override {
    if (cardText_) {
      EXPECT_TRUE(writer(*cardText_));
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, end, [] { return false; });
    cardEnded_++;
  }
  void relayLog(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.emplace_back(line);
    // Log waiters, waitBlocked() and parked handlers share one condition variable, so all must be
    // woken; notify_one could pick a thread whose condition is still false.
    cv_.notify_all();
  }

  // Waits for a log line that contains `part`.
  bool waitLog(const std::string& part) {
    // Looks through the whole log each time, so a line written before the call counts as well.
    // False means that kPatience ran out.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const std::string& l : logs_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  bool waitBlocked(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return blocked_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  std::vector<bool> senders() {
    std::lock_guard<std::mutex> lock(mu_);
    return senders_;
  }
  std::vector<RelayPoster> posters() {
    std::lock_guard<std::mutex> lock(mu_);
    return posters_;
  }
  // Call it before the link starts: the card thread reads the text without taking the mutex.
  void sendCardOnStart(std::string text) { cardText_ = std::move(text); }
  int cardEnded() const { return cardEnded_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> statuses_;
  std::vector<std::string> logs_;
  std::vector<bool> senders_;
  std::vector<RelayPoster> posters_;
  int blocked_ = 0;
  bool released_ = false;
  std::optional<std::string> cardText_;
  // Atomic because the card thread raises it without holding mu_.
  std::atomic<int> cardEnded_{0};
};

// Runs serveRelay on a thread of its own.
class Serving {
 public:
  // The task starts inside the initializer list and uses stop_ and relay_ at once. Both are
  // declared before result_ and are therefore already built; moving result_ ahead of them would
  // let the thread touch unbuilt members.
  Serving(FakeHost& host, RelayOptions options = {})
      : relay_(host, std::move(options)), result_(std::async(std::launch::async, [this] {
          return relay_.serveRelay(stop_.get_token());
        })) {}
  // Ends the connection if the test has not, then waits, so that no thread is still in serveRelay
  // when relay_ is destroyed. The future is no longer valid if result() has taken its value.
  ~Serving() {
    stop_.request_stop();
    if (result_.valid()) result_.wait();
  }
  // The outcome, waiting for it.
  std::optional<Relay::Served> result() {
    // Call this once per object: get() empties the future, and waiting on an empty one is
    // undefined. nullopt means the connection did not end within kPatience.
    if (result_.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  void stop() { stop_.request_stop(); }
  // A wait of zero polls without blocking. The validity test comes first because an emptied future
  // may not be waited on.
  bool done() const {
    return result_.valid() &&
           result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::stop_source stop_;
  Relay relay_;
  std::future<Relay::Served> result_;
};

// The empty lookup hides the proxy variables of the machine running the tests, which could
// otherwise divert the loopback connections.
RelayOptions plainOptions() {
  RelayOptions o;
  o.env = [](const char*) { return std::optional<std::string>(); };  // no proxy
  return o;
}

// Builds the frame from id, path and body alone; no signature is added.
std::string signedCommand(const std::string& id, const std::string& path, const std::string& body) {
  return RelayRequest{id, path, body}.toJSON();
}

// A relay on loopback and an agent whose state points at it.
class RelayLink : public ::testing::Test {
 protected:
  RelayLink() { host_.state.relay = relay_.base(); }

  // Fixture members outlive the locals of a test body, so a Relay or Serving created there is gone
  // before the host it refers to.
  TestRelay relay_;
  FakeHost host_;
};

// --- Pure functions ------------------------------------------------------------

TEST(RelayLinkText, AgentURL) {
  struct Case {
    std::string base;
    std::string want;
  } cases[] = {
      {"https://relay.example.com/", "wss://relay.example.com/v1/agent/M-1"},
      {"https://relay.example.com", "wss://relay.example.com/v1/agent/M-1"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/agent/M-1"},
      {"http://relay.test:8080///", "ws://relay.test:8080/v1/agent/M-1"},
      {"https://relay.example.com/base/", "wss://relay.example.com/base/v1/agent/M-1"},
      // Only the first of each is replaced, https before http.
      {"https://a/?next=http://b", "wss://a/?next=ws://b/v1/agent/M-1"},
      {"ftp://relay", "ftp://relay/v1/agent/M-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(agentURL(c.base, "M-1"), c.want);
  }
}

TEST(RelayLinkText, DurationText) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {1s, "1s"},       {30s, "30s"},
      {90s, "1m30s"},   {3600s, "1h0m0s"},
      {1500ms, "1.5s"}, {250ms, "250ms"},
      {0s, "0s"},       {std::chrono::microseconds(5), "5\u00b5s"},
  };
  // 90s gives 90 / 60 = 1 minute and 90 % 60 = 30 seconds. 3600s prints its zero minutes and
  // seconds because larger units pull in the smaller ones. 1500ms leaves a fraction of 500000000
  // nanoseconds, which is cut to "5" when trailing zeros go.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(durationText(c.d), c.want);
  }
}

// --- One connection --------------------------------------------------------

TEST_F(RelayLink, AnswersRequestsAndSkipsOtherFrames) {
  // Set before Serving exists, since the card task sends it as soon as the connection is up.
  host_.sendCardOnStart(R"({"card":{"approvals":[],"cards":[]}})");
  Serving serving(host_, plainOptions());

  std::optional<Upgrade> up = relay_.nextUpgrade();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->target, "/v1/agent/M-1");
  EXPECT_EQ(up->authorization, "Bearer s3cret-agent");
  std::shared_ptr<Peer> peer = relay_.nextPeer();
  ASSERT_TRUE(peer);
  // The card task's first message, through the connection's writer.
  EXPECT_EQ(peer->recv(), R"({"card":{"approvals":[],"cards":[]}})");

  // None of the first four frames may be answered: this one is a valid request but binary, "pong"
  // is dropped by name, and the other two do not parse as requests, although "[1,2]" is valid
  // JSON.
  peer->send(signedCommand("b1", "/v1/hello", "{}"), /*binary=*/true);
  peer->send("pong");
  peer->send("not json");
  peer->send("[1,2]");
  peer->send(signedCommand("r1", "/v1/hello", R"({"deviceId":"D"})"));
  peer->send(signedCommand("r2", "/v1/nowhere", "{}"));
  // Keyed by id because the two requests run on different workers and may be answered in either
  // order.
  std::map<std::string, RelayResponse> answers;
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> m = peer->recv();
    ASSERT_TRUE(m);
    Result<RelayResponse> r = RelayResponse::fromJSON(*m);
    ASSERT_TRUE(r) << *m;
    answers[r->id] = *r;
  }
  // Indexing adds an empty record when an id is missing, so an answer with an unexpected id shows
  // up both here and in the size check.
  EXPECT_EQ(answers["r1"], (RelayResponse{"r1", 200, R"({"echo":{"deviceId":"D"}})"}));
  EXPECT_EQ(answers["r2"], (RelayResponse{"r2", 404, R"({"echo":{}})"}));
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_TRUE(host_.waitLog("Connected to ws://127.0.0.1:" + std::to_string(relay_.port()) +
                            "/v1/agent/M-1"));
  // The status is set before the log line is written, so having seen the line is enough to know
  // that the status is there.
  EXPECT_EQ(host_.statuses(), std::vector<std::string>{"connected"});

  // The queueing writer's message goes out as well, and it learns so.
  std::vector<RelayPoster> posters = host_.posters();
  // The poster is stored before the card thread starts, so the card message received earlier
  // proves that it is present.
  ASSERT_EQ(posters.size(), 1u);
  ASSERT_TRUE(posters[0]);
  // A promise can only be moved, while std::function needs a callable it can copy; the shared
  // pointer makes the lambda copyable.
  auto written = std::make_shared<std::promise<Status>>();
  posters[0]("queued", [written](Status s) { written->set_value(std::move(s)); });
  EXPECT_EQ(peer->recv(), "queued");
  std::future<Status> wrote = written->get_future();
  ASSERT_EQ(wrote.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(wrote.get());

  peer->close();
  std::optional<Relay::Served> served = serving.result();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->connected);
  // The writers were handed over once and taken back at the end.
  EXPECT_EQ(host_.senders(), (std::vector<bool>{true, false}));
  posters = host_.posters();
  ASSERT_EQ(posters.size(), 2u);
  EXPECT_FALSE(posters[1]);
  // A message queued on the ended connection fails at once.
  std::optional<Status> late;
  // Capturing a local by reference works here because the connection is already marked ended, and
  // the poster then calls back before it returns.
  posters[0]("late", [&late](Status s) { late = std::move(s); });
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(*late);
  EXPECT_EQ(host_.cardEnded(), 1);
}

TEST_F(RelayLink, RefusedUpgrades) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {401, R"({"error":"Unknown computer."})", "Unknown computer. (HTTP 401)"},
      {401, "", "HTTP 401"},
      {403, "<html>Forbidden</html>", "HTTP 403"},
      {503, R"({"error":""})", "HTTP 503"},
      // Only the first 1,024 bytes are read: this error is cut short.
      {502, R"({"error":")" + std::string(2000, 'x') + R"("})", "HTTP 502"},
      {502, R"({"error":")" + std::string(1000, 'x') + R"("})",
       std::string(1000, 'x') + " (HTTP 502)"},
      // The relay's words cannot break the log line or drive the terminal.
      {403, R"({"error":"no\nFAKE: ok \u001b[2J \u202eevil"})",
       R"(no\nFAKE: ok \x1b[2J \u202eevil (HTTP 403))"},
  };
  // The relay's own words are used only when the body parses and its error is not empty; otherwise
  // just the status is left. The body with 1,000 x's is 1,012 bytes and arrives whole, while the
  // one with 2,000 is cut in the middle of its string and no longer parses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    relay_.script({{TestRelay::Kind::refuse, c.status, c.body}});
    // A new host for each case, so that the check for an empty status list is not affected by
    // earlier ones.
    FakeHost host;
    host.state.relay = relay_.base();
    Relay link(host, plainOptions());
    Relay::Served served = link.serveRelay(std::stop_token());
    EXPECT_FALSE(served.connected);
    EXPECT_EQ(served.error.message(), c.want);
    // serveRelay reports a status only after a successful upgrade; the "offline" status comes from
    // runRelay.
    EXPECT_TRUE(host.statuses().empty());
  }
}

TEST_F(RelayLink, TlsTrustAndHostName) {
  // A second relay that speaks TLS; the fixture's own one is plain and takes no part here.
  TestRelay relay(/*tls=*/true);
  {
    SCOPED_TRACE("trusted CA, right name");
    FakeHost host;
    host.state.relay = relay.base();
    RelayOptions o = plainOptions();
    o.caFile = TestPki::instance().caFile();
    Serving serving(host, o);
    std::shared_ptr<Peer> peer = relay.nextPeer();
    ASSERT_TRUE(peer);
    peer->send(signedCommand("t1", "/v1/hello", "{}"));
    EXPECT_EQ(peer->recv(), (RelayResponse{"t1", 200, R"({"echo":{}})"}.toJSON()));
    EXPECT_TRUE(host.waitLog("Connected to wss://localhost:"));
    peer->close();
    ASSERT_TRUE(serving.result());
  }
  struct Case {
    std::string name;
    std::string base;
    bool trustCA;
  } cases[] = {
      {"system trust only", relay.base(), false},
      {"address not in the certificate", relay.base("127.0.0.1"), true},
  };
  // One case lacks the CA and the other has it but dials by address. Both must fail while
  // dialling, before the link counts as connected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.state.relay = c.base;
    RelayOptions o = plainOptions();
    if (c.trustCA) o.caFile = TestPki::instance().caFile();
    Relay link(host, o);
    Relay::Served served = link.serveRelay(std::stop_token());
    EXPECT_FALSE(served.connected);
    EXPECT_THAT(served.error.message(), HasSubstr("certificate verify failed"));
  }
}

TEST_F(RelayLink, QuillmoorRelayInForce) {
  host_.state.relay = "http://127.0.0.1:1";  // nothing listens there
  const char* old = std::getenv("QUILLMOOR_RELAY");
  // Copied into a string because the pointer from getenv may no longer hold the old value once
  // setenv has run.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("QUILLMOOR_RELAY", relay_.base().c_str(), 1);
  Serving serving(host_, plainOptions());
  // Waiting for the peer ensures that the variable has been read before it is put back. It is put
  // back ahead of the assertion, so a failure here cannot leave it changed for later tests.
  std::shared_ptr<Peer> peer = relay_.nextPeer();
  if (saved) {
    setenv("QUILLMOOR_RELAY", saved->c_str(), 1);
  } else {
    unsetenv("QUILLMOOR_RELAY");
  }
  ASSERT_TRUE(peer);
  peer->close();
  ASSERT_TRUE(serving.result());
}

TEST_F(RelayLink, SeventeenthRequestIsBusyWhileQuickOnesAreAnswered) {
  Serving serving(host_, plainOptions());
  std::shared_ptr<Peer> peer = relay_.nextPeer();
  ASSERT_TRUE(peer);
  // Frames are dispatched in order on one thread, and the slot is taken there rather than in the
  // worker. So r1 to r16 fill the sixteen slots and r17 is refused, even if some workers have not
  // started yet.
  for (int i = 1; i <= 17; ++i)
    peer->send(signedCommand("r" + std::to_string(i), "/v1/block", "{}"));
  // Sent while sixteen handlers still wait.
  EXPECT_EQ(
      peer->recv(),
      R"({"id":"r17","status":503,"body":"{\"error\":\"Your computer is busy. Try again.\"}"})");
  EXPECT_TRUE(host_.waitBlocked(16));
  // A request answered at once needs neither a slot nor a worker.
  peer->send(signedCommand("q", "/v1/quick", "[1]"));
  EXPECT_EQ(peer->recv(), (RelayResponse{"q", 200, R"({"quick":[1]})"}.toJSON()));
  host_.release();
  // A set, because the released handlers finish in no fixed order; sixteen different ids show that
  // no request was answered twice.
  std::set<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    std::optional<std::string> m = peer->recv();
    ASSERT_TRUE(m);
    Result<RelayResponse> r = RelayResponse::fromJSON(*m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ids.insert(r->id);
  }
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.count("r17"), 0u);
  // Slots are free again.
  peer->send(signedCommand("again", "/v1/hello", "{}"));
  EXPECT_EQ(peer->recv(), (RelayResponse{"again", 200, R"({"echo":{}})"}.toJSON()));
}

TEST_F(RelayLink, AnswerAfterTheConnectionEndedIsLogged) {
  Serving serving(host_, plainOptions());
  std::shared_ptr<Peer> peer = relay_.nextPeer();
  ASSERT_TRUE(peer);
  peer->send(signedCommand("late", "/v1/block", "{}"));
  // The handler has to be running before the peer closes, or the request might never have been
  // read.
  ASSERT_TRUE(host_.waitBlocked(1));
  peer->close();
  // serveRelay does not wait for workers, so it returns while the handler is still parked.
  // Releasing it only afterwards guarantees that its answer meets an ended connection.
  ASSERT_TRUE(serving.result());
  host_.release();
  EXPECT_TRUE(host_.waitLog("Couldn't answer the relay: relay connection closed"));
}

TEST_F(RelayLink, MessageSizeLimit) {
  Serving serving(host_, plainOptions());
  std::shared_ptr<Peer> peer = relay_.nextPeer();
  ASSERT_TRUE(peer);
  // A request of exactly 65,536 bytes is still read.
  std::string empty = signedCommand("big", "/v1/hello", "");
  // The frame with an empty body gives the size of everything around the body. An "x" needs no
  // JSON escape, so each one adds exactly one byte.
  std::string padded = signedCommand("big", "/v1/hello", std::string(65536 - empty.size(), 'x'));
  ASSERT_EQ(padded.size(), 65536u);
  peer->send(padded);
  std::optional<std::string> answer = peer->recv();
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, StartsWith(R"({"id":"big","status":200)"));
  // One byte more ends the connection.
  peer->send(std::string(65537, 'x'));
  std::optional<Relay::Served> served = serving.result();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->connected);
  EXPECT_THAT(served->error.message(), HasSubstr("larger than 65536 bytes"));
}

TEST_F(RelayLink, RelayThatFloodsAndStopsReadingIsDropped) {
  relay_.fallback({TestRelay::Kind::deaf, 0, ""});
  RelayOptions o = plainOptions();
  // Short, so that the stalled write fails soon; the failure then ends the connection for all
  // writers.
  o.writeDeadline = 300ms;
  Serving serving(host_, o);
  std::shared_ptr<Peer> peer = relay_.nextPeer();
  ASSERT_TRUE(peer);
  // Each answer echoes its 60 kB request back; the relay reads none of them,
  // so the agent's writes stall once the socket buffers are full. The sends
  // return once the agent has given up and closed.
  std::string body = "\"" + std::string(60000, 'x') + "\"";
  // The upper bound, about 120 MB of requests, keeps the test finite if the link never gives up;
  // normally done() ends the loop much earlier.
  for (int i = 0; i < 2000 && !serving.done(); ++i) {
    peer->send(signedCommand("f" + std::to_string(i), "/v1/hello", body));
  }
  std::optional<Relay::Served> served = serving.result();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->connected);
  // The log bound that follows has room for the "Connected" line and one failure for each of the
  // sixteen slots, seventeen in all. Refusals for lack of a slot log nothing when they fail.
  EXPECT_THAT(served->error.message(), HasSubstr("timed out"));
  // Every answer still in a worker fails once; nothing repeats per frame.
  EXPECT_LE(host_.logs().size(), 20u);
}

TEST_F(RelayLink, SilentRelayIsDroppedAfterReadDeadline) {
  RelayOptions o = plainOptions();
  // Longer than the ping interval, so that a ping goes out first. Sending does not count as
  // hearing from the relay, and the deadline still runs out.
  o.readDeadline = 400ms;
  o.keepAliveTick = 20ms;
  o.pingInterval = 100ms;
  Serving serving(host_, o);
  std::shared_ptr<Peer> peer = relay_.nextPeer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->recvAny(), "ping");  // the keep-alive speaks, the relay does not answer
  std::optional<Relay::Served> served = serving.result();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->connected);
  EXPECT_EQ(served->error.message(), "nothing heard from the relay for 400ms");
}

TEST_F(RelayLink, SleepGapReconnects) {
  // Stands still unless advanced. Pings are timed by the steady clock, so they keep coming and
  // show that the keep-alive loop is turning.
  FakeClock wall;
  RelayOptions o = plainOptions();
  o.wallClock = &wall;
  o.keepAliveTick = 10ms;
  o.pingInterval = 10ms;
  Serving serving(host_, o);
  std::shared_ptr<Peer> peer = relay_.nextPeer();
  ASSERT_TRUE(peer);
  // A ping shows the keep-alive task has read the clock once.
  EXPECT_EQ(peer->recvAny(), "ping");
  wall.advance(29s);  // not yet a sleep
  // The first ping may have been sent before the clock moved. The second comes at least one tick
  // later, so by then the 29 seconds have been seen and stored as the last tick.
  EXPECT_EQ(peer->recvAny(), "ping");
  EXPECT_EQ(peer->recvAny(), "ping");
  // Measured from that stored tick the gap is 31 seconds, above the limit of 30. Had the 29
  // seconds not been taken in first, the two steps would add up to 60 and the test would not show
  // where the limit lies.
  wall.advance(31s);
  EXPECT_TRUE(host_.waitLog("Woke from sleep; reconnecting"));
  std::optional<Relay::Served> served = serving.result();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->connected);
  // Closing also makes the pending read fail, but the reason recorded by the keep-alive takes
  // precedence over the read's error.
  EXPECT_EQ(served->error.message(), "woke from sleep");
  EXPECT_EQ(peer->recv(), std::nullopt);  // the connection is gone
}

TEST_F(RelayLink, HandshakeTimeoutAndStopDuringDial) {
  relay_.fallback({TestRelay::Kind::hang, 0, ""});
  {
    SCOPED_TRACE("time-out");
    FakeHost host;
    host.state.relay = relay_.base();
    RelayOptions o = plainOptions();
    o.handshakeTimeout = 200ms;
    Relay link(host, o);
    Relay::Served served = link.serveRelay(std::stop_token());
    EXPECT_FALSE(served.connected);
    EXPECT_EQ(served.error.message(), "handshake timed out after 200ms");
  }
  {
    SCOPED_TRACE("stop");
    FakeHost host;
    host.state.relay = relay_.base();
    Serving serving(host, plainOptions());
    // The first connection belongs to the time-out part above. Waiting for the next one makes the
    // stop arrive in the middle of the dial, with the upgrade still unanswered.
    ASSERT_TRUE(relay_.nextConnection());
    ASSERT_TRUE(relay_.nextConnection());  // the second one is this test's
    serving.stop();
    std::optional<Relay::Served> served = serving.result();
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->connected);
    EXPECT_EQ(served->error.message(), "stopped");
  }
}

// --- The reconnect loop -------------------------------------------------------

// Runs runRelay with waits that only record their delay and stop the loop
// after `maxWaits` of them.
std::vector<Duration> runWithRecordedWaits(FakeHost& host, size_t maxWaits,
                                           RelayOptions o = plainOptions()) {
  std::vector<Duration> waits;
  std::stop_source stop;
  // Called once after each attempt that ends, so `maxWaits` is also the number of attempts. The
  // stop request is noticed when the loop tests its condition again, and no real time passes
  // between attempts.
  o.retryWait = [&](Duration d, std::stop_token) {
    waits.push_back(d);
    if (waits.size() >= maxWaits) stop.request_stop();
  };
  Relay link(host, o);
  link.runRelay(stop.get_token());
  return waits;
}

TEST_F(RelayLink, RetryScheduleAfterFailures) {
  relay_.fallback({TestRelay::Kind::refuse, 401, R"({"error":"Unknown computer."})"});
  std::vector<Duration> waits = runWithRecordedWaits(host_, 7);
  // The five delays are used in turn; after that the index stays at the last one, so 30s repeats.
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 5s, 10s, 30s, 30s, 30s}));
  std::vector<std::string> statuses = host_.statuses();
  ASSERT_EQ(statuses.size(), 7u);
  EXPECT_EQ(statuses[0], "offline (Unknown computer. (HTTP 401)), retrying");
  std::vector<std::string> logs = host_.logs();
  ASSERT_EQ(logs.size(), 7u);
  EXPECT_EQ(logs[0], "Relay connection lost: Unknown computer. (HTTP 401); retrying in 1s");
  EXPECT_EQ(logs[6], "Relay connection lost: Unknown computer. (HTTP 401); retrying in 30s");
}

TEST_F(RelayLink, RetryScheduleRestartsOnlyAfterAConnectionThatLasted) {
  TestRelay::Behavior refuse{TestRelay::Kind::refuse, 500, ""};
  TestRelay::Behavior drop{TestRelay::Kind::acceptThenClose, 0, ""};
  // A relay that upgrades and hangs up at once is a failed attempt...
  relay_.script({refuse, refuse, drop, refuse});
  relay_.fallback(refuse);
  // The dropped connection lasted far less than the default 30 seconds, so the third delay is 5s
  // as if the dial had failed.
  EXPECT_EQ(runWithRecordedWaits(host_, 4), (std::vector<Duration>{1s, 2s, 5s, 10s}));
  // The two refusals write one "offline" status each, which puts the third attempt's "connected"
  // at index 2.
  EXPECT_EQ(host_.statuses()[2], "connected");
  // ...while a connection that lasted starts the delays over.
  relay_.script({refuse, refuse, drop, refuse});
  RelayOptions o = plainOptions();
  // With zero, any upgraded connection counts as stable. The two refusals wait 1s and 2s, the drop
  // resets the counter and waits 1s, and the last refusal waits 2s.
  o.stableAfter = 0s;
  EXPECT_EQ(runWithRecordedWaits(host_, 4, o), (std::vector<Duration>{1s, 2s, 1s, 2s}));
}

TEST_F(RelayLink, SilenceLeadsToAReconnect) {
  RelayOptions o = plainOptions();
  o.readDeadline = 200ms;
  std::vector<Duration> waits = runWithRecordedWaits(host_, 2, o);
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s}));
  // Both peers were accepted while the loop ran; taking two proves that the link really dialled
  // again.
  EXPECT_TRUE(relay_.nextPeer());
  EXPECT_TRUE(relay_.nextPeer());
}

TEST_F(RelayLink, StopCutsTheRetryWaitShort) {
  relay_.fallback({TestRelay::Kind::refuse, 401, ""});
  RelayOptions o = plainOptions();
  // An hour is far beyond the test's patience, so only the stop request can end the wait in time.
  // retryWait is left empty to exercise the real wait.
  o.retryDelays = {std::chrono::hours(1)};
  Relay link(host_, o);
  std::stop_source stop;
  // Declared after `link` and `stop`, so it is destroyed first; the destructor of a future from
  // std::async waits for the task, which uses both by reference.
  auto done = std::async(std::launch::async, [&] { link.runRelay(stop.get_token()); });
  ASSERT_TRUE(host_.waitLog("Relay connection lost: HTTP 401; retrying in 1h0m0s"));
  stop.request_stop();
  EXPECT_EQ(done.wait_for(kPatience), std::future_status::ready);
}

TEST_F(RelayLink, StopClosesALiveConnection) {
  Relay link(host_, plainOptions());
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { link.runRelay(stop.get_token()); });
  std::shared_ptr<Peer> peer = relay_.nextPeer();
  ASSERT_TRUE(peer);
  // The relay accepts before the link has read the upgrade's answer: wait
  // until the link calls itself connected.
  EXPECT_TRUE(host_.waitLog("Connected to "));
  stop.request_stop();
  EXPECT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(peer->recv(), std::nullopt);
  // No "offline" entry follows, because runRelay checks for a stop before it reports a lost
  // connection.
  EXPECT_EQ(host_.statuses(), std::vector<std::string>{"connected"});
}

// --- Through a real HTTP proxy ---------------------------------------------

// tinyproxy on a free loopback port, with Basic authentication.
class TinyProxy {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "pr0xy-pass";

  TinyProxy() {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("relay-proxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    port_ = freePort();
    std::ofstream(dir_ / "tinyproxy.conf")
        << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
        << "BasicAuth " << kUser << " " << kPassword << "\nLogLevel Connect\n"
        << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n";
    std::string conf = (dir_ / "tinyproxy.conf").string();
    // "-d" keeps tinyproxy in the foreground, so the spawned process id is the proxy's own and the
    // destructor can signal and reap it.
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) != 0) {
      pid_ = -1;
      return;
    }
    // Tries for about five seconds at most, 200 times 25ms, and stops at the first connection
    // accepted. A failure is not reported here but by running().
    for (int i = 0; i < 200 && !listening(); ++i) std::this_thread::sleep_for(25ms);
  }
  ~TinyProxy() {
    // The check matters: kill() with -1 would signal every process the user may signal. Waiting
    // for the exit reaps the child and ensures that it has finished with its files before the
    // directory is removed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // The overload with an error code does not throw on a file system error, which would end the
    // program inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool running() { return pid_ > 0 && listening(); }
  std::string url(bool withCredentials) const {
    std::string auth = withCredentials ? std::string(kUser) + ":" + kPassword + "@" : "";
    return "http://" + auth + "127.0.0.1:" + std::to_string(port_);
  }

  static bool available() {
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin"}) {
      if (access((std::string(dir) + "/tinyproxy").c_str(), X_OK) == 0) return true;
    }
    return false;
  }

 private:
  // Binding with port 0 makes the kernel choose an unused port, and getsockname() reads back
  // which. The socket is closed so that tinyproxy can bind the port itself.
  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  // Probes by opening a connection and dropping it at once; success means that something accepts
  // on the port.
  bool listening() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  // Stays -1 when no process was started, which running() and the destructor both test for.
  pid_t pid_ = -1;
};

TEST_F(RelayLink, ThroughAnHttpProxy) {
  if (!TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  TinyProxy proxy;
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
  struct Case {
    std::string name;
    bool tls;
    std::map<std::string, std::string> env;
    std::string wantError;  // empty: connects
  } cases[] = {
      {"ws with credentials", false, {{"http_proxy", proxy.url(true)}}, ""},
      {"wss with credentials", true, {{"HTTPS_PROXY", proxy.url(true)}}, ""},
      {"no credentials", false, {{"HTTP_PROXY", proxy.url(false)}}, "(HTTP 407)"},
      {"NO_PROXY skips a dead proxy",
       false,
       {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "example.com,127.0.0.1"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(c.tls);
    FakeHost host;
    host.state.relay = relay.base();
    // Not plainOptions(), since the proxy lookup is the subject here and comes from the case's own
    // map.
    RelayOptions o;
    o.caFile = TestPki::instance().caFile();
    o.env = [env = c.env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Without credentials the proxy itself refuses, so its 407 surfaces as a failed dial and there
    // is no peer to wait for.
    if (!c.wantError.empty()) {
      Relay link(host, o);
      Relay::Served served = link.serveRelay(std::stop_token());
      EXPECT_FALSE(served.connected);
      EXPECT_THAT(served.error.message(), HasSubstr(c.wantError));
      EXPECT_THAT(served.error.message(), ::testing::Not(HasSubstr(TinyProxy::kPassword)));
      continue;
    }
    Serving serving(host, o);
    std::optional<Upgrade> up = relay.nextUpgrade();
    ASSERT_TRUE(up);
    // The agent's bearer token must reach the relay unchanged, whether or not the proxy asked for
    // credentials of its own.
    EXPECT_EQ(up->authorization, "Bearer s3cret-agent");
    std::shared_ptr<Peer> peer = relay.nextPeer();
    ASSERT_TRUE(peer);
    peer->send(signedCommand("p1", "/v1/hello", "{}"));
    EXPECT_EQ(peer->recv(), (RelayResponse{"p1", 200, R"({"echo":{}})"}.toJSON()));
    peer->close();
    ASSERT_TRUE(serving.result());
  }
}

}  // namespace
}  // namespace qm
