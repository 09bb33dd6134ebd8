#include "linux/agent/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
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

namespace qm {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto use = net::as_tuple(net::use_awaitable);
// How long a test waits for something that should happen at once before it
// fails instead of hanging.
constexpr auto kPatience = std::chrono::seconds(20);

// --- A test PKI made with OpenSSL ------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << nid;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* cn, bool ca,
                 const char* san) {
  static long serial = 1;
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, san);
  }
  X509_sign(cert.get(), issuerKey, EVP_sha256());
  return cert;
}

std::string pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A CA and a server certificate it issued for "localhost" only, made afresh
// for each test run; the CA certificate is written to a file for
// RelayOptions::caFile.
struct TestPki {
  std::string caFile;
  std::string certPem;
  std::string keyPem;
};

const TestPki& testPki() {
  static const TestPki pki = [] {
    PkeyPtr caKey(EVP_EC_gen("P-256"));
    PkeyPtr serverKey(EVP_EC_gen("P-256"));
    X509Ptr ca = makeCert(caKey.get(), nullptr, caKey.get(), "Quillmoor Test CA", true, nullptr);
    X509Ptr server =
        makeCert(serverKey.get(), ca.get(), caKey.get(), "localhost", false, "DNS:localhost");
    TestPki out;
    out.caFile = (std::filesystem::temp_directory_path() /
                  ("relay-test-ca-" + std::to_string(getpid()) + ".pem"))
                     .string();
    std::ofstream(out.caFile) << pem(ca.get());
    out.certPem = pem(server.get());
    out.keyPem = pem(serverKey.get());
    return out;
  }();
  return pki;
}

// --- A relay on loopback -----------------------------------------------------

// Waits with a time limit for things another thread produces.
template <typename T>
class Inbox {
 public:
  void push(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::optional<T> pop(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// One accepted WebSocket connection, driven from the test thread.
class Peer {
 public:
  // Sends one message and waits until it is written.
  void send(const std::string& text, bool binary = false) {
    std::promise<void> done;
    net::post(*io_, [&] {
      if (closed_ || !write_) {
        done.set_value();
        return;
      }
      write_(text, binary, [&] { done.set_value(); });
    });
    done.get_future().wait();
  }
  // The next message that is not "ping", or nullopt when the connection
  // closed first.
  std::optional<std::string> recv() {
    for (;;) {
      std::optional<std::optional<std::string>> m = messages_.pop();
      if (!m || !*m) return std::nullopt;
      if (**m != "ping") return *m;
      pings_++;
    }
  }
  // The next message of any kind.
  std::optional<std::string> recvAny() {
    std::optional<std::optional<std::string>> m = messages_.pop();
    return m ? *m : std::nullopt;
  }
  void close() {
    net::post(*io_, [this] {
      if (!closed_ && close_) close_();
    });
  }
  int pings() const { return pings_; }

 private:
  friend class TestRelay;
  net::io_context* io_ = nullptr;
  bool closed_ = false;  // on the server's thread
  std::function<void(const std::string&, bool, std::function<void()>)> write_;
  std::function<void()> close_;
  Inbox<std::optional<std::string>> messages_;  // nullopt: closed
  std::atomic<int> pings_{0};
};

struct Upgrade {
  std::string target;
  std::string authorization;
};

class TestRelay {
 public:
  enum class Kind { accept, refuse, acceptThenClose, hang };
  struct Behavior {
    Kind kind = Kind::accept;
    int status = 0;
    std::string body;
  };

  explicit TestRelay(bool tls = false)
      : tls_(tls), acceptor_(io_, {net::ip::address_v4::loopback(), 0}) {
    if (tls_) {
      const TestPki& pki = testPki();
      boost::system::error_code ec;
      ctx_.use_certificate_chain(net::buffer(pki.certPem), ec);
      EXPECT_FALSE(ec) << ec.message();
      ctx_.use_private_key(net::buffer(pki.keyPem), net::ssl::context::pem, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    net::co_spawn(io_, acceptLoop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestRelay() {
    io_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  // The base URL; a TLS relay is named "localhost", the only name in its
  // certificate, unless `host` says otherwise.
  std::string base(const std::string& host = "") const {
    std::string h = !host.empty() ? host : (tls_ ? "localhost" : "127.0.0.1");
    return std::string(tls_ ? "https://" : "http://") + h + ":" + std::to_string(port());
  }
  // What the next connections meet, in order; after the script, `fallback`.
  void script(std::vector<Behavior> behaviors) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Behavior& b : behaviors) script_.push_back(std::move(b));
  }
  void fallback(Behavior b) {
    std::lock_guard<std::mutex> lock(mu_);
    fallback_ = std::move(b);
  }
  std::shared_ptr<Peer> nextPeer() {
    std::optional<std::shared_ptr<Peer>> p = peers_.pop();
    return p ? *p : nullptr;
  }
  std::optional<Upgrade> nextUpgrade() { return upgrades_.pop(); }
  // Waits for the next TCP connection (of any behaviour).
  bool nextConnection() { return connections_.pop().has_value(); }

 private:
  Behavior take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (script_.empty()) return fallback_;
    Behavior b = std::move(script_.front());
    script_.pop_front();
    return b;
  }

  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use);
      if (ec) co_return;
      connections_.push(true);
      Behavior b = take();
      if (b.kind == Kind::hang) {
        hung_.push_back(std::move(socket));
        continue;
      }
      if (tls_) {
        net::co_spawn(io_, serveTls(std::move(socket), b), net::detached);
      } else {
        net::co_spawn(io_, serve(beast::tcp_stream(std::move(socket)), b), net::detached);
      }
    }
  }

  net::awaitable<void> serveTls(tcp::socket socket, Behavior b) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ctx_);
    auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, use);
    if (ec) co_return;
    co_await serve(std::move(stream), b);
  }

  template <class Stream>
  net::awaitable<void> serve(Stream stream, Behavior b) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [readError, n] = co_await http::async_read(stream, buffer, req, use);
    if (readError) co_return;
    upgrades_.push({std::string(req.target()), std::string(req[http::field::authorization])});
    if (b.kind == Kind::refuse) {
      http::response<http::string_body> res{static_cast<http::status>(b.status), 11};
      res.body() = b.body;
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, use);
      beast::get_lowest_layer(stream).close();
      co_return;
    }
    // Shared with the peer, whose writes may outlive this frame.
    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
    auto [acceptError] = co_await ws->async_accept(req, use);
    if (acceptError) co_return;
    if (b.kind == Kind::acceptThenClose) {
      beast::get_lowest_layer(*ws).close();
      co_return;
    }
    auto peer = std::make_shared<Peer>();
    peer->io_ = &io_;
    peer->write_ = [this, ws](const std::string& text, bool binary, std::function<void()> done) {
      net::co_spawn(
          io_,
          [ws, text, binary, done]() -> net::awaitable<void> {
            ws->binary(binary);
            co_await ws->async_write(net::buffer(text), use);
            done();
          },
          net::detached);
    };
    peer->close_ = [ws] { beast::get_lowest_layer(*ws).close(); };
    peers_.push(peer);
    for (;;) {
      beast::flat_buffer in;
      auto [ec, size] = co_await ws->async_read(in, use);
      if (ec) break;
      peer->messages_.push(beast::buffers_to_string(in.data()));
    }
    peer->closed_ = true;
    peer->messages_.push(std::nullopt);
  }

  bool tls_;
  net::io_context io_;
  net::ssl::context ctx_{net::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> hung_;
  std::thread thread_;
  std::mutex mu_;
  std::deque<Behavior> script_;  // guarded by mu_
  Behavior fallback_;            // guarded by mu_
  Inbox<std::shared_ptr<Peer>> peers_;
  Inbox<Upgrade> upgrades_;
  Inbox<bool> connections_;
};

// --- The agent's side --------------------------------------------------------

class FakeHost : public RelayHost {
 public:
  State state;

  FakeHost() {
    state.machineId = "M-1";
    state.agentSecret = "s3cret-agent";
  }

  RelayTarget relayTarget() override {
    return {state.relayURL(), state.machineId, SecretString(state.agentSecret)};
  }
  // "/v1/block" waits for release(); anything else is echoed back.
  RelayAnswer handleRelayRequest(std::string_view path, std::string_view body) override {
    if (path == "/v1/block") {
      std::unique_lock<std::mutex> lock(mu_);
      blocked_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return {200, "{}"};
    }
    return {path == "/v1/hello" ? 200 : 404, "{\"echo\":" + std::string(body) + "}"};
  }
  void setRelayStatus(std::string status) override {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_.push_back(std::move(status));
  }
  void setRelaySender(RelaySender sender) override {
    std::lock_guard<std::mutex> lock(mu_);
    senders_.push_back(sender != nullptr);
  }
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
    cv_.notify_all();
  }

  // Waits for a log line that contains `part`.
  bool waitLog(const std::string& part) {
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
  void sendCardOnStart(std::string text) { cardText_ = std::move(text); }
  int cardEnded() const { return cardEnded_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> statuses_;
  std::vector<std::string> logs_;
  std::vector<bool> senders_;
  int blocked_ = 0;
  bool released_ = false;
  std::optional<std::string> cardText_;
  std::atomic<int> cardEnded_{0};
};

// Runs serveRelay on a thread of its own.
class Serving {
 public:
  Serving(FakeHost& host, RelayOptions options = {})
      : relay_(host, std::move(options)), result_(std::async(std::launch::async, [this] {
          return relay_.serveRelay(stop_.get_token());
        })) {}
  ~Serving() {
    stop_.request_stop();
    if (result_.valid()) result_.wait();
  }
  // The outcome, waiting for it.
  std::optional<Relay::Served> result() {
    if (result_.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  void stop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  Relay relay_;
  std::future<Relay::Served> result_;
};

RelayOptions plainOptions() {
  RelayOptions o;
  o.env = [](const char*) { return std::optional<std::string>(); };  // no proxy
  return o;
}

std::string signedCommand(const std::string& id, const std::string& path, const std::string& body) {
  return RelayRequest{id, path, body}.toJSON();
}

// --- Pure functions ------------------------------------------------------------

TEST(RelayLink, AgentURL) {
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

TEST(RelayLink, DurationText) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {1s, "1s"},       {30s, "30s"},
      {90s, "1m30s"},   {3600s, "1h0m0s"},
      {1500ms, "1.5s"}, {250ms, "250ms"},
      {0s, "0s"},       {std::chrono::microseconds(5), "5\u00b5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(durationText(c.d), c.want);
  }
}

TEST(RelayLink, NoProxyRules) {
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

TEST(RelayLink, ProxyFromEnvironment) {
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
    Result<std::optional<RelayProxy>> got =
        relayProxyFor(c.secure, "relay.example.com", "443", env);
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

// --- One connection --------------------------------------------------------

TEST(RelayLink, AnswersRequestsAndSkipsOtherFrames) {
  TestRelay relay;
  FakeHost host;
  host.state.relay = relay.base();
  host.sendCardOnStart(R"({"card":{"approvals":[],"cards":[]}})");
  Serving serving(host, plainOptions());

  std::optional<Upgrade> up = relay.nextUpgrade();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->target, "/v1/agent/M-1");
  EXPECT_EQ(up->authorization, "Bearer s3cret-agent");
  std::shared_ptr<Peer> peer = relay.nextPeer();
  ASSERT_TRUE(peer);
  // The card task's first message, through the connection's writer.
  EXPECT_EQ(peer->recv(), R"({"card":{"approvals":[],"cards":[]}})");

  peer->send(signedCommand("b1", "/v1/hello", "{}"), /*binary=*/true);
  peer->send("pong");
  peer->send("not json");
  peer->send("[1,2]");
  peer->send(signedCommand("r1", "/v1/hello", R"({"deviceId":"D"})"));
  peer->send(signedCommand("r2", "/v1/nowhere", "{}"));
  std::map<std::string, RelayResponse> answers;
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> m = peer->recv();
    ASSERT_TRUE(m);
    Result<RelayResponse> r = RelayResponse::fromJSON(*m);
    ASSERT_TRUE(r) << *m;
    answers[r->id] = *r;
  }
  EXPECT_EQ(answers["r1"], (RelayResponse{"r1", 200, R"({"echo":{"deviceId":"D"}})"}));
  EXPECT_EQ(answers["r2"], (RelayResponse{"r2", 404, R"({"echo":{}})"}));
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_TRUE(host.waitLog("Connected to ws://127.0.0.1:" + std::to_string(relay.port()) +
                           "/v1/agent/M-1"));
  EXPECT_EQ(host.statuses(), std::vector<std::string>{"connected"});

  peer->close();
  std::optional<Relay::Served> served = serving.result();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->connected);
  // The writer was handed over once and taken back at the end.
  EXPECT_EQ(host.senders(), (std::vector<bool>{true, false}));
  EXPECT_EQ(host.cardEnded(), 1);
}

TEST(RelayLink, RefusedUpgrades) {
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
  };
  TestRelay relay;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    relay.script({{TestRelay::Kind::refuse, c.status, c.body}});
    FakeHost host;
    host.state.relay = relay.base();
    Relay link(host, plainOptions());
    Relay::Served served = link.serveRelay(std::stop_token());
    EXPECT_FALSE(served.connected);
    EXPECT_EQ(served.error.message(), c.want);
    EXPECT_TRUE(host.statuses().empty());
  }
}

TEST(RelayLink, TlsTrustAndHostName) {
  TestRelay relay(/*tls=*/true);
  {
    SCOPED_TRACE("trusted CA, right name");
    FakeHost host;
    host.state.relay = relay.base();
    RelayOptions o = plainOptions();
    o.caFile = testPki().caFile;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.state.relay = c.base;
    RelayOptions o = plainOptions();
    if (c.trustCA) o.caFile = testPki().caFile;
    Relay link(host, o);
    Relay::Served served = link.serveRelay(std::stop_token());
    EXPECT_FALSE(served.connected);
    EXPECT_THAT(served.error.message(), HasSubstr("certificate verify failed"));
  }
}

TEST(RelayLink, QuillmoorRelayInForce) {
  TestRelay relay;
  FakeHost host;
  host.state.relay = "http://127.0.0.1:1";  // nothing listens there
  const char* old = std::getenv("QUILLMOOR_RELAY");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("QUILLMOOR_RELAY", relay.base().c_str(), 1);
  Serving serving(host, plainOptions());
  std::shared_ptr<Peer> peer = relay.nextPeer();
  if (saved) {
    setenv("QUILLMOOR_RELAY", saved->c_str(), 1);
  } else {
    unsetenv("QUILLMOOR_RELAY");
  }
  ASSERT_TRUE(peer);
  peer->close();
  ASSERT_TRUE(serving.result());
}

TEST(RelayLink, SeventeenthRequestIsBusy) {
  TestRelay relay;
  FakeHost host;
  host.state.relay = relay.base();
  Serving serving(host, plainOptions());
  std::shared_ptr<Peer> peer = relay.nextPeer();
  ASSERT_TRUE(peer);
  for (int i = 1; i <= 17; ++i)
    peer->send(signedCommand("r" + std::to_string(i), "/v1/block", "{}"));
  // Sent while sixteen handlers still wait.
  EXPECT_EQ(
      peer->recv(),
      R"({"id":"r17","status":503,"body":"{\"error\":\"Your computer is busy. Try again.\"}"})");
  EXPECT_TRUE(host.waitBlocked(16));
  host.release();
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

TEST(RelayLink, AnswerAfterTheConnectionEndedIsLogged) {
  TestRelay relay;
  FakeHost host;
  host.state.relay = relay.base();
  Serving serving(host, plainOptions());
  std::shared_ptr<Peer> peer = relay.nextPeer();
  ASSERT_TRUE(peer);
  peer->send(signedCommand("late", "/v1/block", "{}"));
  ASSERT_TRUE(host.waitBlocked(1));
  peer->close();
  ASSERT_TRUE(serving.result());
  host.release();
  EXPECT_TRUE(host.waitLog("Couldn't answer the relay: relay connection closed"));
}

TEST(RelayLink, MessageSizeLimit) {
  TestRelay relay;
  FakeHost host;
  host.state.relay = relay.base();
  Serving serving(host, plainOptions());
  std::shared_ptr<Peer> peer = relay.nextPeer();
  ASSERT_TRUE(peer);
  // A request of exactly 65,536 bytes is still read.
  std::string empty = signedCommand("big", "/v1/hello", "");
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

TEST(RelayLink, SilentRelayIsDroppedAfterReadDeadline) {
  TestRelay relay;
  FakeHost host;
  host.state.relay = relay.base();
  RelayOptions o = plainOptions();
  o.readDeadline = 400ms;
  o.keepAliveTick = 20ms;
  o.pingInterval = 100ms;
  Serving serving(host, o);
  std::shared_ptr<Peer> peer = relay.nextPeer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->recvAny(), "ping");  // the keep-alive speaks, the relay does not answer
  std::optional<Relay::Served> served = serving.result();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->connected);
  EXPECT_EQ(served->error.message(), "nothing heard from the relay for 400ms");
}

TEST(RelayLink, SleepGapReconnects) {
  TestRelay relay;
  FakeHost host;
  host.state.relay = relay.base();
  FakeClock wall;
  RelayOptions o = plainOptions();
  o.wallClock = &wall;
  o.keepAliveTick = 10ms;
  o.pingInterval = 10ms;
  Serving serving(host, o);
  std::shared_ptr<Peer> peer = relay.nextPeer();
  ASSERT_TRUE(peer);
  // A ping shows the keep-alive task has read the clock once.
  EXPECT_EQ(peer->recvAny(), "ping");
  wall.advance(29s);  // not yet a sleep
  EXPECT_EQ(peer->recvAny(), "ping");
  EXPECT_EQ(peer->recvAny(), "ping");
  wall.advance(31s);
  EXPECT_TRUE(host.waitLog("Woke from sleep; reconnecting"));
  std::optional<Relay::Served> served = serving.result();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->connected);
  EXPECT_EQ(served->error.message(), "woke from sleep");
  EXPECT_EQ(peer->recv(), std::nullopt);  // the connection is gone
}

TEST(RelayLink, HandshakeTimeoutAndStopDuringDial) {
  TestRelay relay;
  relay.fallback({TestRelay::Kind::hang, 0, ""});
  {
    SCOPED_TRACE("time-out");
    FakeHost host;
    host.state.relay = relay.base();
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
    host.state.relay = relay.base();
    Serving serving(host, plainOptions());
    ASSERT_TRUE(relay.nextConnection());
    ASSERT_TRUE(relay.nextConnection());  // the second one is this test's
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
  o.retryWait = [&](Duration d, std::stop_token) {
    waits.push_back(d);
    if (waits.size() >= maxWaits) stop.request_stop();
  };
  Relay link(host, o);
  link.runRelay(stop.get_token());
  return waits;
}

TEST(RelayLink, RetryScheduleAfterFailures) {
  TestRelay relay;
  relay.fallback({TestRelay::Kind::refuse, 401, R"({"error":"Unknown computer."})"});
  FakeHost host;
  host.state.relay = relay.base();
  std::vector<Duration> waits = runWithRecordedWaits(host, 7);
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 5s, 10s, 30s, 30s, 30s}));
  std::vector<std::string> statuses = host.statuses();
  ASSERT_EQ(statuses.size(), 7u);
  EXPECT_EQ(statuses[0], "offline (Unknown computer. (HTTP 401)), retrying");
  std::vector<std::string> logs = host.logs();
  ASSERT_EQ(logs.size(), 7u);
  EXPECT_EQ(logs[0], "Relay connection lost: Unknown computer. (HTTP 401); retrying in 1s");
  EXPECT_EQ(logs[6], "Relay connection lost: Unknown computer. (HTTP 401); retrying in 30s");
}

TEST(RelayLink, RetryScheduleRestartsAfterAConnection) {
  TestRelay relay;
  TestRelay::Behavior refuse{TestRelay::Kind::refuse, 500, ""};
  relay.script({refuse, refuse, {TestRelay::Kind::acceptThenClose, 0, ""}, refuse});
  relay.fallback(refuse);
  FakeHost host;
  host.state.relay = relay.base();
  std::vector<Duration> waits = runWithRecordedWaits(host, 4);
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 1s, 2s}));
  EXPECT_EQ(host.statuses()[2], "connected");
}

TEST(RelayLink, SilenceLeadsToAReconnect) {
  TestRelay relay;
  FakeHost host;
  host.state.relay = relay.base();
  RelayOptions o = plainOptions();
  o.readDeadline = 200ms;
  std::vector<Duration> waits = runWithRecordedWaits(host, 2, o);
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 1s}));
  EXPECT_TRUE(relay.nextPeer());
  EXPECT_TRUE(relay.nextPeer());
}

TEST(RelayLink, StopCutsTheRetryWaitShort) {
  TestRelay relay;
  relay.fallback({TestRelay::Kind::refuse, 401, ""});
  FakeHost host;
  host.state.relay = relay.base();
  RelayOptions o = plainOptions();
  o.retryDelays = {std::chrono::hours(1)};
  Relay link(host, o);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { link.runRelay(stop.get_token()); });
  ASSERT_TRUE(host.waitLog("Relay connection lost: HTTP 401; retrying in 1h0m0s"));
  stop.request_stop();
  EXPECT_EQ(done.wait_for(kPatience), std::future_status::ready);
}

TEST(RelayLink, StopClosesALiveConnection) {
  TestRelay relay;
  FakeHost host;
  host.state.relay = relay.base();
  Relay link(host, plainOptions());
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { link.runRelay(stop.get_token()); });
  std::shared_ptr<Peer> peer = relay.nextPeer();
  ASSERT_TRUE(peer);
  // The relay accepts before the link has read the upgrade's answer: wait
  // until the link calls itself connected.
  EXPECT_TRUE(host.waitLog("Connected to "));
  stop.request_stop();
  EXPECT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(peer->recv(), std::nullopt);
  EXPECT_EQ(host.statuses(), std::vector<std::string>{"connected"});
}

// --- Through a real HTTP proxy ---------------------------------------------

// tinyproxy on a free loopback port, with Basic authentication.
class TinyProxy {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "pr0xy-pass";

  TinyProxy() {
    dir_ = std::filesystem::temp_directory_path() / ("relay-proxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    port_ = freePort();
    std::ofstream(dir_ / "tinyproxy.conf")
        << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
        << "BasicAuth " << kUser << " " << kPassword << "\nLogLevel Connect\n"
        << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n";
    std::string conf = (dir_ / "tinyproxy.conf").string();
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 200 && !listening(); ++i) std::this_thread::sleep_for(25ms);
  }
  ~TinyProxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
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
  pid_t pid_ = -1;
};

TEST(RelayLink, ThroughAnHttpProxy) {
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
    RelayOptions o;
    o.caFile = testPki().caFile;
    o.env = [env = c.env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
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
