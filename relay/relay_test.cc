// The relay end to end: a real server on a loopback port, a Beast WebSocket
// client playing the computer and Beast HTTP clients playing the phone.
#include "relay/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/protocol.h"
#include "relay/texts.h"
#include "relay/webhook.h"

namespace qm::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;

using TlsStream = asio::ssl::stream<beast::tcp_stream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kClientTimeout = 10s;

const std::string kMachine = "0F3A5B6C-1D2E-4F80-9A1B-2C3D4E5F6A7B";
const std::string kSecret = "q0Zr7c3b1lWm8YpTnX2v5kJdHs9Ae4Ug6FoRiNtLwCx";
const std::string kOtherSecret = "WRONGsecretWRONGsecretWRONGsecretWRONGsecr";
// Phone bodies carry this so the log check can see that none was logged.
const std::string kBodyMarker = "BODY-MARKER-7d1f";

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

std::string errorText(std::string_view message) { return text::errorBody(message); }

// Runs one client coroutine on the client's own io_context, on the test's
// thread. Every client operation has its own time-out; the deadline here
// only turns a hang into a clear failure.
class ClientIo {
 protected:
  template <class T>
  T sync(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io_, std::move(task), asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + 3 * kClientTimeout;
    while (result.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) fatal("a test client operation hung");
      if (io_.stopped()) io_.restart();
      io_.run_one_for(50ms);
    }
    return result.get();
  }
  asio::io_context io_;
};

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

template <class Stream>
Stream newStream(asio::io_context& io, asio::ssl::context* tls) {
  if constexpr (kIsTls<Stream>) {
    return Stream(io, *tls);
  } else {
    return Stream(io);
  }
}

template <class Stream>
asio::awaitable<boost::system::error_code> connectTo(Stream& stream, uint16_t port) {
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(kClientTimeout);
  auto [ec] =
      co_await lowest.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
  if (ec) co_return ec;
  if constexpr (kIsTls<Stream>) {
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    co_return hec;
  }
  co_return ec;
}

// The phone: one request per connection.
template <class Stream>
class BasicPhone : ClientIo {
 public:
  explicit BasicPhone(uint16_t port, asio::ssl::context* tls = nullptr) : port_(port), tls_(tls) {}

  HttpAnswer post(std::string target, std::string body,
                  std::string contentType = "application/json", http::verb verb = http::verb::post,
                  std::string forwardedFor = "") {
    return sync(exchange(verb, std::move(target), std::move(body), std::move(contentType),
                         std::move(forwardedFor)));
  }
  HttpAnswer get(std::string target) { return post(std::move(target), "", "", http::verb::get); }

 private:
  asio::awaitable<HttpAnswer> exchange(http::verb verb, std::string target, std::string body,
                                       std::string contentType, std::string forwardedFor) {
    Stream stream = newStream<Stream>(io_, tls_);
    if (auto ec = co_await connectTo(stream, port_)) co_return noAnswer("connect: " + ec.message());
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!contentType.empty()) req.set(http::field::content_type, contentType);
    if (!forwardedFor.empty()) req.set("X-Forwarded-For", forwardedFor);
    req.body() = std::move(body);
    req.prepare_payload();
    // Longer than any answer time-out a test sets.
    beast::get_lowest_layer(stream).expires_after(3 * kClientTimeout);
    auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(stream, buffer, res, kTuple);
    if (rec) co_return noAnswer("read: " + rec.message() + " (write: " + wec.message() + ")");
    co_return HttpAnswer{static_cast<int>(res.result_int()), res.body(),
                         std::string(res[http::field::content_type]),
                         std::string(res[http::field::allow])};
  }

  uint16_t port_;
  asio::ssl::context* tls_;
};
using Phone = BasicPhone<beast::tcp_stream>;

// The computer's end of the relay link.
template <class Stream>
class BasicAgent : ClientIo {
 public:
  explicit BasicAgent(uint16_t port, asio::ssl::context* tls = nullptr)
      : port_(port), ws_(newStream<Stream>(io_, tls)) {}

  // The handshake's answer: 101 when connected, else the refusal.
  HttpAnswer connect(const std::string& machineId, const std::string& secret) {
    return sync(doConnect("/v1/agent/" + machineId, secret));
  }
  // Connects and waits until the relay serves the link (a ping answered).
  void connectAndSync(const std::string& machineId, const std::string& secret) {
    HttpAnswer a = connect(machineId, secret);
    ASSERT_EQ(a.status, 101) << a.body;
    expectPong();
  }
  void send(std::string text, bool binary = false) {
    auto ec = sync(doSend(std::move(text), binary));
    ASSERT_FALSE(ec) << ec.message();
  }
  // The next message, or the error that ended the connection.
  Result<std::string> read() {
    auto [ec, text] = sync(doRead());
    if (ec) return Error::make(ec.message());
    return text;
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
  websocket::close_reason closeReason() const { return ws_.reason(); }

 private:
  asio::awaitable<HttpAnswer> doConnect(std::string target, std::string secret) {
    if (auto ec = co_await connectTo(ws_.next_layer(), port_)) co_return noAnswer(ec.message());
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{kClientTimeout, kClientTimeout, false});
    ws_.set_option(websocket::stream_base::decorator([secret](websocket::request_type& req) {
      if (!secret.empty()) req.set(http::field::authorization, "Bearer " + secret);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws_.async_handshake(res, "127.0.0.1", target, kTuple);
    if (ec && ec != websocket::error::upgrade_declined) co_return noAnswer(ec.message());
    co_return HttpAnswer{static_cast<int>(res.result_int()), res.body(),
                         std::string(res[http::field::content_type]), ""};
  }
  asio::awaitable<boost::system::error_code> doSend(std::string text, bool binary) {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    co_return ec;
  }
  asio::awaitable<std::pair<boost::system::error_code, std::string>> doRead() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    co_return std::pair{ec, beast::buffers_to_string(buffer.data())};
  }

  uint16_t port_;
  websocket::stream<Stream> ws_;
};
using Agent = BasicAgent<beast::tcp_stream>;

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

// A self-signed certificate for 127.0.0.1, made with OpenSSL's API.
void writeTestCertificate(const std::string& certPath, const std::string& keyPath) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  ASSERT_TRUE(key && cert);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> certOut(BIO_new_file(certPath.c_str(), "w"), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyOut(BIO_new_file(keyPath.c_str(), "w"), &BIO_free);
  ASSERT_TRUE(certOut && keyOut);
  ASSERT_EQ(PEM_write_bio_X509(certOut.get(), cert.get()), 1);
  ASSERT_EQ(
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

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

  std::string phonePath(std::string_view what, const std::string& machine = kMachine) {
    return "/v1/m/" + machine + "/" + std::string(what);
  }

  // A phone request in the background, on its own connection.
  std::future<HttpAnswer> postAsync(std::string what, std::string body) {
    return std::async(std::launch::async, [port = port_, path = phonePath(what), body] {
      return Phone(port).post(path, body);
    });
  }

  std::string dir_;
  Settings settings_;
  FakeClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<RelayServer> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  Status runStatus_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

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
  EXPECT_EQ(old.closeReason().code, websocket::close_code::policy_error);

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
    http::verb verb;
    std::string target;
    std::string contentType;
    std::string body;
    int status;
    std::string_view error;  // empty: check the body separately
    std::string allow = "";
  } cases[] = {
      {"not connected", http::verb::post, phonePath("hello"), "application/json", "{}", 503,
       text::kNotConnected},
      {"json with charset", http::verb::post, phonePath("command"),
       "application/json; charset=utf-8", "{}", 503, text::kNotConnected},
      {"get", http::verb::get, phonePath("hello"), "", "", 405, text::kMethod, "POST"},
      {"put", http::verb::put, phonePath("pair"), "application/json", "{}", 405, text::kMethod,
       "POST"},
      {"text body", http::verb::post, phonePath("hello"), "text/plain", "{}", 415,
       text::kContentType},
      {"no content type", http::verb::post, phonePath("hello"), "", "{}", 415, text::kContentType},
      {"too large", http::verb::post, phonePath("hello"), "application/json",
       std::string(kMaxPhoneBody + 1, ' '), 413, text::kTooLarge},
      {"unknown request", http::verb::post, phonePath("unlock"), "application/json", "{}", 404,
       text::kNotFound},
      {"bad machine id", http::verb::post, "/v1/m/a%20b/hello", "application/json", "{}", 404,
       text::kBadMachineId},
      {"unknown path", http::verb::get, "/v2/anything", "", "", 404, text::kNotFound},
      {"health", http::verb::get, "/healthz", "", "", 200, ""},
      {"health post", http::verb::post, "/healthz", "application/json", "{}", 405, text::kMethod,
       "GET"},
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
    HttpAnswer a = Phone(port_).post(phonePath("hello"), "{}", "application/json", http::verb::post,
                                     c.forwardedFor);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
}

TEST_F(RelayTest, HandsPushesToTheSinkAndIgnoresMalformedFrames) {
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
  const std::string token(64, 'c');
  const std::string cardId(64, 'd');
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

TEST_F(RelayTest, AnOversizedMessageEndsTheLinkAndItsRequests) {
  startRelay();
  Agent agent(port_);
  agent.connectAndSync(kMachine, kSecret);
  auto phone = postAsync("hello", "{}");
  agent.readRequest();
  agent.send(std::string(kMaxAgentMessage + 1, 'x'));
  auto end = agent.read();
  EXPECT_FALSE(end);
  EXPECT_EQ(agent.closeReason().code, websocket::close_code::too_big);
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
  EXPECT_EQ(agent.closeReason().code, websocket::close_code::going_away);
  stopRelay();  // Run has returned without error.

  // Nothing listens any more.
  EXPECT_EQ(Phone(port_).get("/healthz").status, 0);
  auto logs = logLines();
  EXPECT_THAT(logs, testing::Contains(HasSubstr("event=stopped")));
}

TEST_F(RelayTest, ServesComputersAndPhonesOverTLS) {
  std::string cert = dir_ + "/cert.pem";
  std::string key = dir_ + "/key.pem";
  writeTestCertificate(cert, key);
  settings_.tlsCert = cert;
  settings_.tlsKey = key;
  startRelay();

  asio::ssl::context trust(asio::ssl::context::tls_client);
  trust.load_verify_file(cert);
  BasicAgent<TlsStream> agent(port_, &trust);
  agent.connectAndSync(kMachine, kSecret);
  BasicAgent<TlsStream> impostor(port_, &trust);
  EXPECT_EQ(impostor.connect(kMachine, kOtherSecret).status, 401);

  auto phone = std::async(std::launch::async, [&] {
    return BasicPhone<TlsStream>(port_, &trust).post(phonePath("hello"), R"({"deviceId":"p"})");
  });
  RelayRequest req = agent.readRequest();
  EXPECT_EQ(req.body, R"({"deviceId":"p"})");
  agent.answer(req.id, 200, R"({"nonce":"n"})");
  HttpAnswer a = phone.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"nonce":"n"})");

  // A client that does not trust the certificate gets nowhere.
  asio::ssl::context untrusting(asio::ssl::context::tls_client);
  EXPECT_EQ(BasicPhone<TlsStream>(port_, &untrusting).get("/healthz").status, 0);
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
  std::string pattern = testing::TempDir() + "webhook_test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::string dir = pattern;
  std::string cert = dir + "/cert.pem";
  std::string key = dir + "/key.pem";
  writeTestCertificate(cert, key);
  asio::ssl::context serverTls(asio::ssl::context::tls_server);
  serverTls.use_certificate_chain_file(cert);
  serverTls.use_private_key_file(key, asio::ssl::context::pem);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::optional<http::request<http::string_body>> received;
  auto serve = [&]<class Stream>(Stream stream) -> asio::awaitable<void> {
    beast::get_lowest_layer(stream).expires_after(kClientTimeout);
    if constexpr (kIsTls<Stream>) {
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) co_return;
    received = req;
    http::response<http::string_body> res{http::status::no_content, 11};
    res.keep_alive(false);
    co_await http::async_write(stream, res, kTuple);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        if (tls) {
          co_await serve(TlsStream(beast::tcp_stream(std::move(socket)), serverTls));
        } else {
          co_await serve(beast::tcp_stream(std::move(socket)));
        }
      },
      asio::detached);

  std::vector<std::string> logs;
  Logger log([&](std::string_view line) { logs.emplace_back(line); });
  std::string url = std::string(tls ? "https" : "http") +
                    "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                    "/hooks/push?k=1";
  auto sink = WebhookSink::create(io.get_executor(), url, log, tls ? cert : "");
  ASSERT_TRUE(sink) << sink.error().message();
  Push push{kMachine, Notify{"desk", {std::string(64, 'e')}, 60}};
  (*sink)->deliver(push);
  auto deadline = std::chrono::steady_clock::now() + 3 * kClientTimeout;
  while (logs.empty() && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);

  ASSERT_TRUE(received);
  EXPECT_EQ(received->method(), http::verb::post);
  EXPECT_EQ(received->target(), "/hooks/push?k=1");
  EXPECT_EQ((*received)[http::field::content_type], "application/json");
  EXPECT_EQ(received->body(), push.toJSON());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr("event=push_delivered"));
  EXPECT_THAT(logs[0], HasSubstr("status=204"));
  std::system(("rm -rf '" + dir + "'").c_str());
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

}  // namespace
}  // namespace qm::relay
