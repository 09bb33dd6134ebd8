// The relay end to end: a real server on a loopback port, net/'s WebSocket
// client playing the computer and its HTTP client playing the phone.
#include "relay/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/protocol.h"
#include "net/http.h"
#include "net/testing/http_server.h"
#include "net/testing/pki.h"
#include "net/websocket.h"
#include "relay/hub.h"
#include "relay/redis_testing.h"
#include "relay/texts.h"
#include "relay/webhook.h"

namespace qm::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nettest::TestPki;
using testing::HasSubstr;

constexpr auto kClientTimeout = 10s;

const std::string kMachine = "0F3A5B6C-1D2E-4F80-9A1B-2C3D4E5F6A7B";
const std::string kSecret = "q0Zr7c3b1lWm8YpTnX2v5kJdHs9Ae4Ug6FoRiNtLwCx";
const std::string kOtherSecret = "WRONGsecretWRONGsecretWRONGsecretWRONGsecr";
// Phone bodies carry this so the log check can see that none was logged.
const std::string kBodyMarker = "BODY-MARKER-7d1f";
// The names in the test PKI's certificate for the relay.
const std::string kRelayNames = "IP:127.0.0.1";

std::string errorText(std::string_view message) { return text::errorBody(message); }

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string allow;
};

// A client-side failure: no HTTP answer at all.
HttpAnswer noAnswer(std::string why) {
  HttpAnswer a;
  a.body = std::move(why);
  return a;
}

// How the test clients reach the relay: plain, or over TLS trusting only
// `caFile` (the system's trust store when it is empty).
struct Reach {
  uint16_t port = 0;
  bool tls = false;
  std::string caFile;

  std::string url(const std::string& scheme, const std::string& target) const {
    return scheme + (tls ? "s" : "") + "://127.0.0.1:" + std::to_string(port) + target;
  }
};

// The phone: one request per connection.
class Phone {
 public:
  explicit Phone(uint16_t port) : reach_{port, false, ""} {}
  Phone(uint16_t port, std::string caFile) : reach_{port, true, std::move(caFile)} {}

  HttpAnswer post(std::string target, std::string body,
                  std::string contentType = "application/json", std::string verb = "POST",
                  std::string forwardedFor = "") {
    HttpRequest req;
    req.method = std::move(verb);
    req.url = reach_.url("http", target);
    req.contentType = std::move(contentType);
    req.body = std::move(body);
    if (!forwardedFor.empty()) req.headers.emplace_back("X-Forwarded-For", forwardedFor);
    // Longer than any answer time-out a test sets.
    req.timeout = 3 * kClientTimeout;
    req.maxAnswer = 1 << 20;
    HttpClient client({reach_.caFile, ""});
    Result<qm::HttpAnswer> a = client.send(req);
    if (!a) return noAnswer(a.error().message());
    return HttpAnswer{a->status, a->body, a->header("Content-Type"), a->header("Allow")};
  }
  HttpAnswer get(std::string target) { return post(std::move(target), "", "", "GET"); }

 private:
  Reach reach_;
};
// The phone over TLS, trusting `caFile`.
Phone tlsPhone(uint16_t port, std::string caFile) { return Phone(port, std::move(caFile)); }

WebSocketOptions agentOptions(const std::string& secret, const std::string& caFile) {
  WebSocketOptions o;
  o.bearer = SecretString(secret);
  o.caFile = caFile;
  o.env = [](const char*) { return std::optional<std::string>(); };  // no proxy
  o.maxMessage = 1 << 20;
  return o;
}

// The computer's end of the relay link.
class Agent {
 public:
  explicit Agent(uint16_t port) : reach_{port, false, ""} {}
  Agent(uint16_t port, std::string caFile) : reach_{port, true, std::move(caFile)} {}

  // The handshake's answer: 101 when connected, else the refusal.
  HttpAnswer connect(const std::string& machineId, const std::string& secret) {
    ws_ = std::make_unique<WebSocket>(agentOptions(secret, reach_.caFile));
    Status s = ws_->connect(reach_.url("ws", "/v1/agent/" + machineId), kClientTimeout);
    if (s) return HttpAnswer{101, "", "", ""};
    if (const std::optional<UpgradeRefusal>& r = ws_->refusal()) {
      return HttpAnswer{r->status, r->body, r->contentType, ""};
    }
    return noAnswer(s.error().message());
  }
  // Connects and waits until the relay serves the link (a ping answered).
  void connectAndSync(const std::string& machineId, const std::string& secret) {
    HttpAnswer a = connect(machineId, secret);
    ASSERT_EQ(a.status, 101) << a.body;
    expectPong();
  }
  void send(std::string text, bool binary = false) {
    Status s = binary ? ws_->sendBinary(text, kClientTimeout) : ws_->sendText(text, kClientTimeout);
    ASSERT_TRUE(s) << s.error().message();
  }
  // The next message, or the error that ended the connection.
  Result<std::string> read() {
    Result<WebSocketMessage> m = ws_->receive(kClientTimeout);
    if (!m) return m.error();
    return m->data;
  }
  RelayRequest readRequest() {
    auto text = read();
    if (!text) {
      ADD_FAILURE() << "no request: " << text.error().message();
      return {};
    }
    auto req = RelayRequest::fromJSON(*text);
    if (!req) ADD_FAILURE() << "not a request: " << *text;
    return req.value_or(RelayRequest{});
  }
  void expectPong() {
    send("ping");
    auto text = read();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "pong");
  }
  void answer(const std::string& id, int status, std::string body) {
    send(RelayResponse{id, status, std::move(body)}.toJSON());
  }
  CloseCode closeCode() const { return ws_->closeCode(); }

 private:
  Reach reach_;
  std::unique_ptr<WebSocket> ws_;
};
// A bare TCP client from a chosen loopback address, for what the HTTP and
// WebSocket clients cannot do: hold a connection open without a word, or
// send many requests at once.
class RawClient {
 public:
  RawClient(uint16_t port, const std::string& source) : socket_(io_) {
    asio::ip::tcp::endpoint from(asio::ip::make_address(source), 0);
    socket_.open(from.protocol());
    socket_.bind(from);
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval timeout{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  void send(const std::string& data) { asio::write(socket_, asio::buffer(data)); }
  // Everything the relay sends until it closes the connection (or 5 s pass).
  std::string readAll() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }
  // The relay closed the connection without a word.
  bool closedSilently() { return readAll().empty(); }
  std::string healthz() {
    send("GET /healthz HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
    return readAll();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// The computer over TLS, trusting `caFile`.
Agent tlsAgent(uint16_t port, std::string caFile) { return Agent(port, std::move(caFile)); }

class RecordingSink : public PushSink {
 public:
  void deliver(const Push& push) override {
    std::lock_guard lock(mu_);
    pushes_.push_back(push);
  }
  std::vector<Push> pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }

 private:
  std::mutex mu_;
  std::vector<Push> pushes_;
};

class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "relay_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    settings_.listenPort = 0;
    settings_.database = dir_ + "/relay.db";
    settings_.answerTimeout = 5s;
    settings_.connectBurst = 1000;
    settings_.requestBurst = 1000;
  }

  void TearDown() override {
    stopRelay();
    for (const std::string& line : logLines()) {
      EXPECT_THAT(line, testing::Not(HasSubstr(kSecret)));
      EXPECT_THAT(line, testing::Not(HasSubstr(kOtherSecret)));
      EXPECT_THAT(line, testing::Not(HasSubstr(kBodyMarker)));
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void startRelay() {
    Dependencies deps;
    deps.clock = &clock_;
    deps.sink = sink_;
    deps.linkClock = &clock_;
    deps.linkSweep = linkSweep_;
    deps.log = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    };
    auto server = RelayServer::create(settings_, deps);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->port();
    thread_ = std::thread([this] { runStatus_ = server_->run(); });
  }

  void stopRelay() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    EXPECT_TRUE(runStatus_) << runStatus_.error().message();
    server_.reset();
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return logs_;
  }

  // A phone's hello that the computer accepts, which lets the computer
  // push to what it names.
  void sayHello(Agent& agent, const std::string& body, int status = 200) {
    auto phone = postAsync("hello", body);
    agent.answer(agent.readRequest().id, status, R"({"nonce":"n"})");
    EXPECT_EQ(phone.get().status, status);
  }

  size_t linesOf(std::string_view event) {
    auto lines = logLines();
    std::string key = "event=" + std::string(event) + " ";
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(key); });
  }

  std::string phonePath(std::string_view what, const std::string& machine = kMachine) {
    return "/v1/m/" + machine + "/" + std::string(what);
  }

  // A phone request in the background, on its own connection.
  std::future<HttpAnswer> postAsync(std::string what, std::string body) {
    return std::async(std::launch::async, [port = port_, path = phonePath(what), body] {
      return Phone(port).post(path, body);
    });
  }

  // Waits, a little at a time, until some log line contains `part`.
  bool awaitLog(std::string_view part) {
    auto deadline = std::chrono::steady_clock::now() + kClientTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : logLines()) {
        if (line.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_;
  Settings settings_;
  Duration linkSweep_ = 5s;
  FakeClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<RelayServer> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  Status runStatus_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

// Ids are taken from batches of random bytes: no two may repeat, within a
// batch, across refills, or between threads.
TEST(RequestIds, DistinctAcrossBatchesAndThreads) {
  auto take = [](std::vector<std::string>& out) {
    for (int i = 0; i < 1000; ++i) out.push_back(newRequestId());
  };
  std::vector<std::string> a, b;
  std::thread other([&] { take(b); });
  take(a);
  other.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 2000u);
  for (const std::string& id : all) ASSERT_EQ(id.size(), 22u) << id;
}

TEST_F(RelayTest, RegistersAComputerAndRefusesOtherSecrets) {
  startRelay();
  Agent first(port_);
  first.connectAndSync(kMachine, kSecret);

  struct Case {
    std::string name;
    std::string machine;
    std::string secret;
    int status;
    std::string_view error;
  } cases[] = {
      {"wrong secret", kMachine, kOtherSecret, 401, text::kWrongSecret},
      {"no secret", kMachine, "", 401, text::kNoSecret},
      {"short secret", kMachine, "short", 401, text::kNoSecret},
      {"bad machine id", "a.b%2Fc", kSecret, 400, text::kBadMachineId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent other(port_);
    HttpAnswer a = other.connect(c.machine, c.secret);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, errorText(c.error));
    EXPECT_EQ(a.contentType, "application/json");
  }
  // A refused attempt leaves the registered computer connected.
  first.expectPong();

  // A plain GET is not an upgrade.
  HttpAnswer get = Phone(port_).get("/v1/agent/" + kMachine);
  EXPECT_EQ(get.status, 426);
  EXPECT_EQ(get.body, errorText(text::kNeedsWebSocket));

  // Another machine id registers with its own secret.
  Agent second(port_);
  second.connectAndSync("MACHINE-2", kOtherSecret);
}

TEST_F(RelayTest, LimitsNewRegistrationsPerAddress) {
  settings_.registrationsPerHour = 2;
  startRelay();
  struct Case {
    std::string machine;
    int status;
  } cases[] = {
      {"first", 101},
      {"second", 101},
      {"third", 429},
      // Known computers come back however often they need to.
      {"first", 101},
      {"second", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    Agent agent(port_);
    HttpAnswer a = agent.connect(c.machine, kSecret);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 429) {
      EXPECT_EQ(a.body, errorText(text::kTooManyRegistrations));
    }
  }
  clock_.advance(30min);
  Agent agent(port_);
  EXPECT_EQ(agent.connect("third", kSecret).status, 101);
}

TEST_F(RelayTest, RegistrationsSurviveARestart) {
  startRelay();
  {
    Agent agent(port_);
    agent.connectAndSync(kMachine, kSecret);
  }
  stopRelay();
  startRelay();
  Agent impostor(port_);
  EXPECT_EQ(impostor.connect(kMachine, kOtherSecret).status, 401);
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
}

TEST_F(RelayTest, ANewConnectionReplacesTheOldOne) {
  startRelay();
  Agent old(port_);
  old.connectAndSync(kMachine, kSecret);
  Agent fresh(port_);
  fresh.connectAndSync(kMachine, kSecret);

  auto end = old.read();
  EXPECT_FALSE(end);
  EXPECT_EQ(old.closeCode(), CloseCode::kPolicyError);

  auto phone = postAsync("hello", R"({"deviceId":"d"})");
  RelayRequest req = fresh.readRequest();
  EXPECT_EQ(req.path, "/v1/hello");
  fresh.answer(req.id, 200, R"({"machineId":"m"})");
  EXPECT_EQ(phone.get().status, 200);
}

TEST_F(RelayTest, ForwardsRequestsAndMatchesAnswersOutOfOrder) {
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);

  std::string helloBody = R"({"deviceId":"phone-1","marker":")" + kBodyMarker + R"("})";
  std::string commandBody =
      R"({"deviceId":"phone-1","action":"unlock","marker":")" + kBodyMarker + R"("})";
  auto hello = postAsync("hello", helloBody);
  RelayRequest first = agent.readRequest();
  auto command = postAsync("command", commandBody);
  RelayRequest second = agent.readRequest();

  EXPECT_EQ(first.path, "/v1/hello");
  EXPECT_EQ(first.body, helloBody);
  EXPECT_EQ(second.path, "/v1/command");
  EXPECT_EQ(second.body, commandBody);
  EXPECT_NE(first.id, second.id);
  EXPECT_GE(first.id.size(), 16u);

  // An answer nobody waits for changes nothing.
  agent.answer("no-such-id", 200, "{}");
  agent.answer(second.id, 403, R"({"error":"This iPhone isn't paired with this computer."})");
  agent.answer(first.id, 200, R"({"machineId":"M","nonce":"n"})");

  HttpAnswer h = hello.get();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"machineId":"M","nonce":"n"})");
  EXPECT_EQ(h.contentType, "application/json");
  HttpAnswer c = command.get();
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(c.body, R"({"error":"This iPhone isn't paired with this computer."})");

  // Pair goes through as well.
  auto pair = postAsync("pair", R"({"deviceId":"phone-2"})");
  RelayRequest p = agent.readRequest();
  EXPECT_EQ(p.path, "/v1/pair");
  agent.answer(p.id, 200, R"({"machineId":"M","machineName":"desk"})");
  EXPECT_EQ(pair.get().status, 200);
}

TEST_F(RelayTest, AnswersBadPhoneRequestsItself) {
  startRelay();
  struct Case {
    std::string name;
    std::string verb;
    std::string target;
    std::string contentType;
    std::string body;
    int status;
    std::string_view error;  // empty: check the body separately
    std::string allow = "";
  } cases[] = {
      {"not connected", "POST", phonePath("hello"), "application/json", "{}", 503,
       text::kNotConnected},
      {"json with charset", "POST", phonePath("command"), "application/json; charset=utf-8", "{}",
       503, text::kNotConnected},
      {"get", "GET", phonePath("hello"), "", "", 405, text::kMethod, "POST"},
      {"put", "PUT", phonePath("pair"), "application/json", "{}", 405, text::kMethod, "POST"},
      {"text body", "POST", phonePath("hello"), "text/plain", "{}", 415, text::kContentType},
      {"no content type", "POST", phonePath("hello"), "", "{}", 415, text::kContentType},
      {"too large", "POST", phonePath("hello"), "application/json",
       std::string(kMaxPhoneBody + 1, ' '), 413, text::kTooLarge},
      {"unknown request", "POST", phonePath("unlock"), "application/json", "{}", 404,
       text::kNotFound},
      {"bad machine id", "POST", "/v1/m/a%20b/hello", "application/json", "{}", 404,
       text::kBadMachineId},
      {"unknown path", "GET", "/v2/anything", "", "", 404, text::kNotFound},
      {"health", "GET", "/healthz", "", "", 200, ""},
      {"health post", "POST", "/healthz", "application/json", "{}", 405, text::kMethod, "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = Phone(port_).post(c.target, c.body, c.contentType, c.verb);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.error.empty()) {
      EXPECT_EQ(a.body, R"({"status":"ok"})");
    } else {
      EXPECT_EQ(a.body, errorText(c.error));
    }
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.allow, c.allow);
  }
  // Exactly the limit is accepted.
  HttpAnswer atLimit = Phone(port_).post(phonePath("hello"), std::string(kMaxPhoneBody, ' '));
  EXPECT_EQ(atLimit.status, 503);
}

TEST_F(RelayTest, AnswersWhenTheComputerStaysSilent) {
  settings_.answerTimeout = 200ms;
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
  auto phone = postAsync("hello", "{}");
  RelayRequest req = agent.readRequest();
  HttpAnswer a = phone.get();
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(a.body, errorText(text::kNoAnswer));
  // The late answer is dropped and the link carries on.
  agent.answer(req.id, 200, "{}");
  agent.expectPong();
}

TEST_F(RelayTest, LimitsRequestsWaitingForOneComputer) {
  settings_.maxPending = 2;
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
  auto one = postAsync("hello", "{}");
  RelayRequest r1 = agent.readRequest();
  auto two = postAsync("hello", "{}");
  RelayRequest r2 = agent.readRequest();

  HttpAnswer third = Phone(port_).post(phonePath("hello"), "{}");
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, errorText(text::kBusy));

  agent.answer(r1.id, 200, "{}");
  agent.answer(r2.id, 200, "{}");
  EXPECT_EQ(one.get().status, 200);
  EXPECT_EQ(two.get().status, 200);
  // With the queue empty again, requests pass.
  auto again = postAsync("hello", "{}");
  agent.answer(agent.readRequest().id, 200, "{}");
  EXPECT_EQ(again.get().status, 200);
}

TEST_F(RelayTest, LimitsRequestAndConnectionRatesPerAddress) {
  settings_.requestRate = 1;
  settings_.requestBurst = 2;
  settings_.connectRate = 1;
  settings_.connectBurst = 4;
  startRelay();
  // Two requests pass, the third is over the request rate; after a second
  // one more passes.
  EXPECT_EQ(Phone(port_).post(phonePath("hello"), "{}").status, 503);
  EXPECT_EQ(Phone(port_).post(phonePath("hello"), "{}").status, 503);
  HttpAnswer limited = Phone(port_).post(phonePath("hello"), "{}");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, errorText(text::kRateLimited));
  clock_.advance(1s);
  EXPECT_EQ(Phone(port_).post(phonePath("hello"), "{}").status, 503);

  // Connections: four were spent, one came back with the second; the one
  // after that is over the connection rate, whatever it asks for.
  EXPECT_EQ(Phone(port_).get("/healthz").status, 200);
  HttpAnswer refused = Phone(port_).get("/healthz");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, errorText(text::kRateLimited));
  clock_.advance(1s);
  EXPECT_EQ(Phone(port_).get("/healthz").status, 200);
}

TEST_F(RelayTest, CapsOpenConnectionsPerAddressAndInAll) {
  settings_.maxConnectionsPerAddress = 2;
  settings_.maxConnections = 5;
  startRelay();
  // Connections that say nothing are held until their time-out; an address
  // holds no more than its share, and the rest are closed at once.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
  EXPECT_TRUE(RawClient(port_, "127.0.0.2").closedSilently());
  // Other addresses are still served, and a slot comes back when its
  // connection ends.
  EXPECT_THAT(RawClient(port_, "127.0.0.3").healthz(), HasSubstr("200 OK"));
  EXPECT_EQ(Phone(port_).get("/healthz").status, 200);
  held.pop_back();
  std::string answer;
  for (int tries = 0; tries < 100 && answer.empty(); ++tries) {
    answer = RawClient(port_, "127.0.0.2").healthz();
  }
  EXPECT_THAT(answer, HasSubstr("200 OK"));

  // The cap in all: with five open, the sixth is closed whatever its address.
  held.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<RawClient>(port_, "127.0.0.4"));
  held.push_back(std::make_unique<RawClient>(port_, "127.0.0.5"));
  // Once the relay has accepted them all, even the loopback phone is turned away.
  for (int tries = 0; tries < 100 && Phone(port_).get("/healthz").status != 0; ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(RawClient(port_, "127.0.0.6").closedSilently());
  EXPECT_THAT(logLines(), testing::Contains(HasSubstr("reason=\"too many connections\"")));
  EXPECT_THAT(logLines(),
              testing::Contains(HasSubstr("reason=\"too many connections from this address\"")));
}

TEST_F(RelayTest, TheLastAnswerOfAConnectionSaysItCloses) {
  startRelay();
  // A thousand requests sent at once: every answer keeps the connection but
  // the last, which says that it closes.
  RawClient client(port_, "127.0.0.1");
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += "GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n";
  client.send(requests);
  std::string answers = client.readAll();
  size_t count = 0;
  for (size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1000u);
  size_t last = answers.rfind("HTTP/1.1 200");
  EXPECT_THAT(answers.substr(last), HasSubstr("Connection: close"));
  EXPECT_THAT(answers.substr(0, last), testing::Not(HasSubstr("Connection: close")));
}

TEST_F(RelayTest, LimitsRequestsToOneComputerFromAllAddresses) {
  settings_.machineRequestRate = 1;
  settings_.machineRequestBurst = 2;
  startRelay();
  const std::string other = "other-machine";
  struct Case {
    std::string machine;
    int status;
  } cases[] = {
      {kMachine, 503},
      {kMachine, 503},
      {kMachine, 429},
      // Another computer has its own budget.
      {other, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    HttpAnswer a = Phone(port_).post(phonePath("hello", c.machine), "{}");
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 429) {
      EXPECT_EQ(a.body, errorText(text::kComputerRateLimited));
    }
  }
  clock_.advance(1s);
  EXPECT_EQ(Phone(port_).post(phonePath("hello"), "{}").status, 503);
}

TEST_F(RelayTest, BehindAProxyLimitsTheForwardedAddress) {
  settings_.behindProxy = true;
  settings_.requestRate = 1;
  settings_.requestBurst = 1;
  settings_.connectBurst = 1;
  startRelay();
  struct Case {
    std::string forwardedFor;
    int status;
  } cases[] = {
      {"203.0.113.7", 503},
      {"203.0.113.7", 429},
      // Only the proxy's own entry counts; what the client claims before it does not.
      {"198.51.100.1, 203.0.113.7", 429},
      {"203.0.113.7, 203.0.113.8", 503},
      // Without the header the proxy's address is used.
      {"", 503},
      {"", 429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwardedFor);
    HttpAnswer a =
        Phone(port_).post(phonePath("hello"), "{}", "application/json", "POST", c.forwardedFor);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
}

TEST_F(RelayTest, HandsPushesToTheSinkAndIgnoresMalformedFrames) {
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
  const std::string token(64, 'c');
  const std::string cardId(64, 'd');
  sayHello(agent,
           R"({"deviceId":"p1","pushToken":")" + token + R"(","cardId":")" + cardId + R"("})");
  agent.send(R"({"notify":{"machineName":"desk","pushTokens":[")" + token +
             R"("],"expiresIn":300}})");
  agent.send(
      R"({"card":{"approvals":[{"detail":"sudo ls","expiresIn":30,"id":"a1","title":"Approve sudo"}],"cards":[")" +
      cardId + R"("],"locked":true}})");

  struct Bad {
    std::string name;
    std::string text;
    bool binary = false;
  } bad[] = {
      {"not json", "hello there"},
      {"array", "[1,2,3]"},
      {"empty object", "{}"},
      {"pong", "pong"},
      {"binary ping", "ping", true},
      {"status as text", R"({"id":"x","status":"200","body":"{}"})"},
      {"notify without tokens", R"({"notify":{"machineName":"desk","pushTokens":[]}})"},
      {"card with bad id", R"({"card":{"approvals":[],"cards":["ZZ"]}})"},
      {"truncated", R"({"notify":{"machineName":)"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    agent.send(b.text, b.binary);
    agent.expectPong();
  }

  std::vector<Push> pushes = sink_->pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].machineId, kMachine);
  ASSERT_TRUE(std::holds_alternative<Notify>(pushes[0].content));
  EXPECT_EQ(std::get<Notify>(pushes[0].content), (Notify{"desk", {token}, 300}));
  ASSERT_TRUE(std::holds_alternative<Card>(pushes[1].content));
  const Card& card = std::get<Card>(pushes[1].content);
  EXPECT_EQ(card.cards, std::vector<std::string>{cardId});
  EXPECT_EQ(card.locked, std::optional<bool>(true));
  ASSERT_EQ(card.approvals.size(), 1u);
  EXPECT_EQ(card.approvals[0].title, "Approve sudo");

  // An answer whose body is not JSON reaches the phone as a relay error.
  auto phone = postAsync("hello", "{}");
  agent.answer(agent.readRequest().id, 200, "not json");
  HttpAnswer a = phone.get();
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, errorText(text::kBadAnswer));
}

TEST_F(RelayTest, PushesOnlyToPhonesThatPresentedThemselves) {
  settings_.notifiesPerMinute = 1000;
  settings_.cardsPerMinute = 1000;
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
  const std::string mine(64, 'a');
  const std::string other(64, 'b');
  const std::string myCard(64, 'c');
  const std::string otherCard(64, 'e');
  sayHello(agent,
           R"({"deviceId":"p1","pushToken":")" + mine + R"(","cardId":")" + myCard + R"("})");
  // A hello the computer refuses binds nothing.
  sayHello(agent, R"({"deviceId":"intruder","pushToken":")" + other + R"("})", 403);

  auto notify = [&](const std::vector<std::string>& tokens) {
    agent.send(RelayNotification{Notify{"desk", tokens, 60}}.toJSON());
    agent.expectPong();
  };
  auto card = [&](const std::vector<std::string>& ids) {
    agent.send(RelayCard{Card{{}, ids, true}}.toJSON());
    agent.expectPong();
  };
  struct Case {
    std::string name;
    std::function<void()> send;
    std::vector<std::string> delivered;  // empty: nothing pushed
  } cases[] = {
      {"presented token", [&] { notify({mine}); }, {mine}},
      {"unknown token dropped",
       [&] {
         notify({other, mine});
       },
       {mine}},
      {"only unknown tokens", [&] { notify({other}); }, {}},
      {"presented card", [&] { card({myCard}); }, {myCard}},
      {"unknown card dropped",
       [&] {
         card({myCard, otherCard});
       },
       {myCard}},
      {"only unknown cards", [&] { card({otherCard}); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = sink_->pushes().size();
    c.send();
    std::vector<Push> pushes = sink_->pushes();
    if (c.delivered.empty()) {
      EXPECT_EQ(pushes.size(), before);
      continue;
    }
    ASSERT_EQ(pushes.size(), before + 1);
    const Push& p = pushes.back();
    if (auto* n = std::get_if<Notify>(&p.content)) {
      EXPECT_EQ(n->pushTokens, c.delivered);
    } else {
      EXPECT_EQ(std::get<Card>(p.content).cards, c.delivered);
    }
  }

  // A phone that clears its token in a hello gets no more pushes; another
  // computer never could push to it.
  sayHello(agent, R"({"deviceId":"p1","pushToken":""})");
  size_t before = sink_->pushes().size();
  notify({mine});
  EXPECT_EQ(sink_->pushes().size(), before);
  Agent second(port_);
  second.connectAndSync("second-machine", kSecret);
  second.send(RelayCard{Card{{}, {myCard}, true}}.toJSON());
  second.expectPong();
  EXPECT_EQ(sink_->pushes().size(), before);
}

TEST_F(RelayTest, AFloodOfFramesStaysWithinItsRateAndTheLogStaysShort) {
  settings_.notifiesPerMinute = 5;
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
  const std::string token(64, 'a');
  sayHello(agent, R"({"deviceId":"p1","pushToken":")" + token + R"("})");
  const std::string notify = RelayNotification{Notify{"desk", {token}, 60}}.toJSON();
  const std::string unknownAnswer = RelayResponse{"no-such-id", 200, "{}"}.toJSON();
  for (int i = 0; i < 300; ++i) {
    agent.send(notify);
    agent.send(unknownAnswer);
    agent.send("garbage");
  }
  agent.expectPong();
  // Five notifications pass a minute; the rest are refused.
  EXPECT_EQ(sink_->pushes().size(), 5u);
  // Each kind of line appears a bounded number of times; the rest are
  // counted once the interval has passed.
  for (std::string_view event : {"push_refused", "answer_ignored", "frame_ignored"}) {
    SCOPED_TRACE(event);
    EXPECT_GT(linesOf(event), 0u);
    EXPECT_LE(linesOf(event), 20u);
  }
  EXPECT_LT(logLines().size(), 100u);
  clock_.advance(11s);
  agent.expectPong();
  agent.send(notify);
  agent.expectPong();
  EXPECT_EQ(sink_->pushes().size(), 5u);
  EXPECT_THAT(logLines(), testing::Contains(HasSubstr("event=repeated of=answer_ignored count=")));
  clock_.advance(60s);
  agent.send(notify);
  agent.expectPong();
  EXPECT_EQ(sink_->pushes().size(), 6u);
}

// A computer's upgrade request as raw bytes, with `after` sent in the same
// write.
std::string rawUpgrade(const std::string& after = "") {
  return "GET /v1/agent/" + kMachine +
         " HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Authorization: Bearer " +
         kSecret + "\r\n\r\n" + after;
}

// A client's frame, masked, final unless `fin` is false.
std::string maskedFrame(uint8_t opcode, const std::string& payload, bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  out.push_back(static_cast<char>(0x80 | payload.size()));  // REQUIRES: size < 126
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ mask[i % 4]);
  return out;
}

// What follows the relay's 101 answer in `all`.
std::string afterUpgrade(const std::string& all) {
  if (!all.starts_with("HTTP/1.1 101")) return "no upgrade: " + all;
  return all.substr(all.find("\r\n\r\n") + 4);
}

TEST_F(RelayTest, ComputersFramesGetTheirAnswers) {
  startRelay();
  const std::string closeNormal = std::string("\x03\xe8", 2);
  struct Case {
    const char* name;
    std::string frames;
    // What the relay sends back after its 101, up to its closing the
    // connection.
    std::string answer;
  };
  const Case cases[] = {
      {"ping, text ping in fragments, close",
       maskedFrame(0x9, "hi") + maskedFrame(0x1, "pi", false) + maskedFrame(0x0, "ng") +
           maskedFrame(0x8, closeNormal),
       "\x8a\x02hi"
       "\x81\x04pong"
       "\x88\x02" +
           closeNormal},
      {"close without a code", maskedFrame(0x8, ""), "\x88\x02" + closeNormal},
      {"unknown opcode", maskedFrame(0x3, "x"),
       "\x88\x10\x03\xea"
       "unknown opcode"},
      {"unmasked frame", std::string("\x81\x04ping", 6),
       "\x88\x20\x03\xea"
       "unmasked frame from the client"},
      {"text not UTF-8", maskedFrame(0x1, "\xff"),
       "\x88\x18\x03\xef"
       "text message not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frames come in the same write as the upgrade request, so the
    // relay finds them already read with the request.
    RawClient computer(port_, "127.0.0.1");
    computer.send(rawUpgrade(c.frames));
    EXPECT_EQ(afterUpgrade(computer.readAll()), c.answer);
  }
}

TEST_F(RelayTest, TheSweepEndsSilentLinksAndUnansweredCloses) {
  linkSweep_ = 10ms;
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
  // Each ping is heard within the minute.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(59s);
    agent.expectPong();
  }
  clock_.advance(61s);
  EXPECT_FALSE(agent.read());
  EXPECT_TRUE(awaitLog("reason=\"silent for too long\""));
  EXPECT_EQ(Phone(port_).post(phonePath("hello"), "{}").status, 503);

  // A computer replaced by a newer connection is sent a close; one that
  // never answers it is cut after a few seconds.
  RawClient silent(port_, "127.0.0.1");
  silent.send(rawUpgrade());
  Agent newer(port_);
  newer.connectAndSync(kMachine, kSecret);
  clock_.advance(6s);
  newer.expectPong();
  EXPECT_TRUE(awaitLog("reason=\"close not answered\""));
  std::string all = silent.readAll();
  EXPECT_THAT(afterUpgrade(all), testing::StartsWith("\x88"));
}

TEST_F(RelayTest, AnOversizedMessageEndsTheLinkAndItsRequests) {
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
  auto phone = postAsync("hello", "{}");
  agent.readRequest();
  agent.send(std::string(kMaxAgentMessage + 1, 'x'));
  auto end = agent.read();
  EXPECT_FALSE(end);
  EXPECT_EQ(agent.closeCode(), CloseCode::kTooBig);
  HttpAnswer a = phone.get();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, errorText(text::kDisconnected));

  Agent again(port_);
  again.connectAndSync(kMachine, kSecret);
}

TEST_F(RelayTest, ShutsDownGracefully) {
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
  auto phone = postAsync("command", "{}");
  agent.readRequest();

  server_->stop();
  HttpAnswer a = phone.get();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, errorText(text::kShuttingDown));
  auto end = agent.read();
  EXPECT_FALSE(end);
  EXPECT_EQ(agent.closeCode(), CloseCode::kGoingAway);
  stopRelay();  // Run has returned without error.

  // Nothing listens any more.
  EXPECT_EQ(Phone(port_).get("/healthz").status, 0);
  auto logs = logLines();
  EXPECT_THAT(logs, testing::Contains(HasSubstr("event=stopped")));
}

TEST_F(RelayTest, ServesComputersAndPhonesOverTLS) {
  const nettest::ServerIdentity& id = TestPki::instance().server(kRelayNames);
  settings_.tlsCert = id.certFile;
  settings_.tlsKey = id.keyFile;
  startRelay();

  const std::string trust = TestPki::instance().caFile();
  Agent agent = tlsAgent(port_, trust);
  agent.connectAndSync(kMachine, kSecret);
  Agent impostor = tlsAgent(port_, trust);
  EXPECT_EQ(impostor.connect(kMachine, kOtherSecret).status, 401);

  auto phone = std::async(std::launch::async, [&] {
    return tlsPhone(port_, trust).post(phonePath("hello"), R"({"deviceId":"p"})");
  });
  RelayRequest req = agent.readRequest();
  EXPECT_EQ(req.body, R"({"deviceId":"p"})");
  agent.answer(req.id, 200, R"({"nonce":"n"})");
  HttpAnswer a = phone.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"nonce":"n"})");

  // A client that does not trust the certificate gets nowhere.
  const std::string untrusting = "";  // the system's trust store only
  EXPECT_EQ(tlsPhone(port_, untrusting).get("/healthz").status, 0);
}

TEST_F(RelayTest, RefusesToStartWithBadSettings) {
  settings_.listenHost = "0.0.0.0";
  auto server = RelayServer::create(settings_);
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error().message(), HasSubstr("--behind-proxy"));

  settings_.listenHost = "127.0.0.1";
  settings_.tlsCert = dir_ + "/missing.pem";
  settings_.tlsKey = dir_ + "/missing.key";
  server = RelayServer::create(settings_);
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error().message(), HasSubstr("missing.pem"));
}

// The webhook sink against a one-shot HTTP(S) server in the same process.
class WebhookSinkTest : public testing::TestWithParam<bool> {};

TEST_P(WebhookSinkTest, PostsEachPushAsJSON) {
  bool tls = GetParam();
  nettest::TestHttpServer server(tls, kRelayNames);
  server.answer(204, "");

  asio::io_context io;
  std::vector<std::string> logs;
  Logger log([&](std::string_view line) { logs.emplace_back(line); });
  std::string url = server.url() + "/hooks/push?k=1";
  auto sink =
      WebhookSink::create(io.get_executor(), url, log, tls ? TestPki::instance().caFile() : "");
  ASSERT_TRUE(sink) << sink.error().message();
  Push push{kMachine, Notify{"desk", {std::string(64, 'e')}, 60}};
  (*sink)->deliver(push);
  auto deadline = std::chrono::steady_clock::now() + 3 * kClientTimeout;
  while (logs.empty() && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);

  std::vector<nettest::TestHttpServer::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const nettest::TestHttpServer::Seen& received = seen[0];
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.target, "/hooks/push?k=1");
  EXPECT_EQ(received.contentType, "application/json");
  EXPECT_EQ(received.body, push.toJSON());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr("event=push_delivered"));
  EXPECT_THAT(logs[0], HasSubstr("status=204"));
}

std::string schemeName(const testing::TestParamInfo<bool>& param) {
  return param.param ? "https" : "http";
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, WebhookSinkTest, testing::Bool(), schemeName);

TEST(WebhookSinkCreateTest, RefusesURLsItCannotUse) {
  asio::io_context io;
  Logger log([](std::string_view) {});
  for (std::string url : {"ftp://example.com/x", "http://", "not a url"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(WebhookSink::create(io.get_executor(), url, log));
  }
}

// Two relays sharing a redis-server of the test's own.
class ClusterTest : public testing::Test {
 protected:
  struct Relay {
    std::unique_ptr<RelayServer> server;
    std::thread thread;
    Status status;
    uint16_t port = 0;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::mutex mu;
    std::vector<std::string> logs;

    size_t linesOf(std::string_view event) {
      std::lock_guard lock(mu);
      std::string key = "event=" + std::string(event) + " ";
      return std::count_if(logs.begin(), logs.end(),
                           [&](const std::string& l) { return l.starts_with(key); });
    }
  };

  void SetUp() override {
    if (!TestRedisServer::installed()) GTEST_SKIP() << "redis-server is not installed";
    std::string pattern = ::testing::TempDir() + "cluster_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    redis_ = std::make_unique<TestRedisServer>(dir_);
    ASSERT_TRUE(redis_->start());
    settings_.listenPort = 0;
    settings_.redisURL = redis_->url();
    settings_.redisLease = 1s;
    settings_.answerTimeout = 5s;
    settings_.connectBurst = 1000;
    settings_.requestBurst = 1000;
  }

  void TearDown() override {
    for (auto& r : relays_) stop(*r);
    redis_.reset();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  Relay& start() {
    auto relay = std::make_unique<Relay>();
    Relay* r = relay.get();
    Dependencies deps;
    deps.clock = &clock_;
    deps.sink = r->sink;
    deps.log = [r](std::string_view line) {
      std::lock_guard lock(r->mu);
      r->logs.emplace_back(line);
    };
    auto server = RelayServer::create(settings_, deps);
    EXPECT_TRUE(server) << server.error().message();
    r->server = std::move(*server);
    r->port = r->server->port();
    r->thread = std::thread([r] { r->status = r->server->run(); });
    relays_.push_back(std::move(relay));
    return *r;
  }

  void stop(Relay& r) {
    if (!r.server) return;
    r.server->stop();
    r.thread.join();
    EXPECT_TRUE(r.status) << r.status.error().message();
    r.server.reset();
  }

  // Polls Redis until `done` holds, for at most a few seconds.
  bool waitFor(const std::function<bool(RedisConnection&)>& done) {
    RedisConnection redis = redis_->connect();
    for (int i = 0; i < 500; ++i) {
      if (done(redis)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until `count` relays listen for requests and the machine's
  // holder is recorded as other than `notHolder`.
  bool waitUntilHeld(const std::string& machine, size_t count = 2,
                     const std::string& notHolder = "") {
    return waitFor([&](RedisConnection& redis) {
      auto channels = redis.command({"PUBSUB", "CHANNELS", "qm:to:*"});
      auto holder = redis.command({"GET", "qm:at:" + machine});
      return channels && channels->elements.size() == count && holder && !holder->isNil() &&
             holder->str != notHolder;
    });
  }
  std::string holderOf(const std::string& machine) {
    RedisConnection redis = redis_->connect();
    auto holder = redis.command({"GET", "qm:at:" + machine});
    return holder ? holder->str : "";
  }

  std::string phonePath(std::string_view what, const std::string& machine = kMachine) {
    return "/v1/m/" + machine + "/" + std::string(what);
  }

  std::future<HttpAnswer> postAsync(const Relay& r, std::string what, std::string body,
                                    const std::string& machine = kMachine) {
    return std::async(std::launch::async, [port = r.port, machine, what, body] {
      return Phone(port).post("/v1/m/" + machine + "/" + what, body);
    });
  }
  // A phone request through `r` that `agent` answers with `status`.
  HttpAnswer answered(const Relay& r, Agent& agent, std::string what, std::string body,
                      int status = 200, const std::string& machine = kMachine) {
    auto phone = postAsync(r, std::move(what), std::move(body), machine);
    RelayRequest req = agent.readRequest();
    agent.answer(req.id, status, R"({"nonce":"n"})");
    return phone.get();
  }

  std::string dir_;
  std::unique_ptr<TestRedisServer> redis_;
  Settings settings_;
  FakeClock clock_;
  std::vector<std::unique_ptr<Relay>> relays_;
};

TEST_F(ClusterTest, APhoneReachesTheComputerThroughEitherRelay) {
  settings_.machineRequestRate = 0.001;
  settings_.machineRequestBurst = 4;
  Relay& a = start();
  Relay& b = start();
  Agent agent(a.port);
  agent.connectAndSync(kMachine, kSecret);
  ASSERT_TRUE(waitUntilHeld(kMachine));

  // The hello passes through the other relay; the relay holding the
  // computer learns the phone's push token from it, so the computer's
  // pushes reach that phone.
  const std::string token(64, 'a');
  HttpAnswer hello =
      answered(b, agent, "hello", R"({"deviceId":"p1","pushToken":")" + token + R"("})");
  EXPECT_EQ(hello.status, 200) << hello.body;
  EXPECT_EQ(hello.body, R"({"nonce":"n"})");
  agent.send(RelayNotification{Notify{"desk", {token}, 60}}.toJSON());
  agent.expectPong();
  ASSERT_EQ(a.sink->pushes().size(), 1u);
  EXPECT_EQ(std::get<Notify>(a.sink->pushes()[0].content).pushTokens,
            std::vector<std::string>{token});

  // The computer's own status comes back as it gave it.
  EXPECT_EQ(answered(b, agent, "command", R"({"x":1})", 403).status, 403);
  EXPECT_EQ(answered(a, agent, "command", R"({"x":1})").status, 200);
  // The per-computer limit counts the requests of both relays together:
  // four were let through, the fifth is refused whichever relay it reaches.
  EXPECT_EQ(answered(b, agent, "command", R"({"x":1})").status, 200);
  HttpAnswer over = Phone(b.port).post(phonePath("command"), R"({"x":1})");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, errorText(text::kComputerRateLimited));
  // An unknown computer is not connected anywhere.
  HttpAnswer unknown = Phone(b.port).post(phonePath("hello", "nowhere"), "{}");
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(unknown.body, errorText(text::kNotConnected));
}

TEST_F(ClusterTest, AComputerConnectingToASecondRelayTakesOver) {
  Relay& a = start();
  Relay& b = start();
  Agent old(a.port);
  old.connectAndSync(kMachine, kSecret);
  ASSERT_TRUE(waitUntilHeld(kMachine));
  std::string first = holderOf(kMachine);

  Agent fresh(b.port);
  fresh.connectAndSync(kMachine, kSecret);
  ASSERT_TRUE(waitUntilHeld(kMachine, 2, first));
  auto end = old.read();
  EXPECT_FALSE(end) << "the first relay keeps its link open";
  EXPECT_EQ(old.closeCode(), CloseCode::kPolicyError);

  // Either relay now reaches the new link.
  EXPECT_EQ(answered(a, fresh, "hello", R"({"deviceId":"d"})").status, 200);
  EXPECT_EQ(answered(b, fresh, "hello", R"({"deviceId":"d"})").status, 200);
  // The first relay's end of the old link left the new record alone.
  EXPECT_NE(holderOf(kMachine), first);
}

TEST_F(ClusterTest, ARelayThatStopsOrVanishesNoLongerHoldsItsComputers) {
  Relay& a = start();
  Relay& b = start();
  {
    Agent agent(a.port);
    agent.connectAndSync(kMachine, kSecret);
    ASSERT_TRUE(waitUntilHeld(kMachine));
    // The agent answers the relay's close, as a real one does.
    auto closed = std::async(std::launch::async, [&] { return agent.read(); });
    stop(a);
    EXPECT_FALSE(closed.get());
  }
  HttpAnswer gone = Phone(b.port).post(phonePath("hello"), "{}");
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, errorText(text::kNotConnected));
  EXPECT_EQ(holderOf(kMachine), "") << "a stopping relay removes its records";

  // A relay that died without a word left its record; once its lease has
  // run out the computer no longer counts as connected.
  {
    RedisConnection redis = redis_->connect();
    ASSERT_TRUE(redis.command({"SET", "qm:at:ghost", "relay-that-died"}));
  }
  HttpAnswer ghost = Phone(b.port).post(phonePath("hello", "ghost"), "{}");
  EXPECT_EQ(ghost.status, 503);
  EXPECT_EQ(ghost.body, errorText(text::kNotConnected));
  // Its computer connects again elsewhere and is reached there.
  Agent agent(b.port);
  agent.connectAndSync("ghost", kSecret);
  ASSERT_TRUE(waitUntilHeld("ghost", 1, "relay-that-died"));
  EXPECT_EQ(answered(b, agent, "hello", "{}", 200, "ghost").status, 200);
}

TEST_F(ClusterTest, WithoutRedisHeldComputersStayServedAndRegistrationsWait) {
  Relay& a = start();
  Relay& b = start();
  Agent agent(a.port);
  agent.connectAndSync(kMachine, kSecret);
  ASSERT_TRUE(waitUntilHeld(kMachine));

  redis_->stop();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answered(a, agent, "hello", R"({"deviceId":"d"})").status, 200);
    Agent newcomer(a.port);
    HttpAnswer refused = newcomer.connect("newcomer", kOtherSecret);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, errorText(text::kStoreUnavailable));
    HttpAnswer elsewhere = Phone(b.port).post(phonePath("hello"), "{}");
    EXPECT_EQ(elsewhere.status, 503);
  }
  EXPECT_EQ(a.linesOf("redis_unavailable"), 1u);
  EXPECT_EQ(a.linesOf("store_failed"), 0u);

  // Redis comes back: both relays find it by themselves, and the computer
  // is reachable through the other relay again.
  ASSERT_TRUE(redis_->start());
  ASSERT_TRUE(waitUntilHeld(kMachine));
  bool registered = false;
  for (int i = 0; i < 50 && !registered; ++i) {
    Agent newcomer(a.port);
    registered = newcomer.connect("newcomer", kOtherSecret).status == 101;
    if (!registered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(registered);
  HttpAnswer back;
  for (int i = 0; i < 50; ++i) {
    auto phone = postAsync(b, "hello", R"({"deviceId":"d"})");
    if (phone.wait_for(300ms) == std::future_status::ready) {
      back = phone.get();  // refused: the other relay is not back yet
      std::this_thread::sleep_for(100ms);
      continue;
    }
    RelayRequest req = agent.readRequest();
    agent.answer(req.id, 200, R"({"nonce":"n"})");
    back = phone.get();
    break;
  }
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(a.linesOf("redis_unavailable"), 1u);
  EXPECT_EQ(a.linesOf("redis_available"), 1u);
}

}  // namespace
}  // namespace qm::relay
