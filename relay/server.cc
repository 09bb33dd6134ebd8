#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <exception>
#include <functional>
#include <optional>

#include "base/process.h"
#include "relay/cluster.h"
#include "relay/hub.h"
#include "relay/rate_limit.h"
#include "relay/redis_store.h"
#include "relay/relay.h"
#include "relay/session.h"
#include "relay/store.h"
#include "relay/texts.h"
#include "relay/webhook.h"

namespace qm::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How long shutdown waits for connections to end before it cuts them.
constexpr auto kShutdownGrace = 10s;
// Each kind of log line is written at most kLogLinesPerInterval times per
// kLogInterval; the rest are counted in one line.
constexpr auto kLogInterval = 10s;
constexpr int kLogLinesPerInterval = 20;
// How often computers not seen for long are looked for.
constexpr auto kForgetInterval = 6h;
// Bounds each Redis command and the wait before reconnecting to it.
constexpr auto kRedisTimeout = std::chrono::milliseconds(1000);

// Runs `tick` every `interval` until `timer` is cancelled.
void repeatEvery(asio::steady_timer& timer, asio::steady_timer::duration interval,
                 std::function<void()> tick) {
  timer.expires_after(interval);
  timer.async_wait(
      [&timer, interval, tick = std::move(tick)](boost::system::error_code ec) mutable {
        if (ec) return;
        tick();
        repeatEvery(timer, interval, std::move(tick));
      });
}

}  // namespace

// Members are destroyed in reverse order: the io_context goes before the
// state its pending coroutines refer to, and after the I/O objects it runs.
struct RelayServer::Impl : ClusterHost {
  // After a forced stop the hub may still hold links, and with them sockets
  // that must go before the io_context; the coroutines that share them go
  // with the io_context.
  ~Impl() override {
    // Sessions that a forced stop left behind end with the io_context,
    // after the timers that onDrained would cancel.
    if (ctx) ctx->onDrained = nullptr;
    cluster.reset();
    hub.reset();
  }

  Impl(const Settings& s, Dependencies& deps)
      : settings(s),
        log(deps.log ? Logger(deps.log) : Logger()),
        clock(deps.clock ? deps.clock : &SystemClock::instance()),
        linkClock(deps.linkClock ? deps.linkClock : &MonotonicClock::instance()),
        limits(connectionLimits(s, raiseDescriptorLimit())),
        limiters(s, *clock),
        linkSweep(deps.linkSweep) {
    log.limit(*clock, kLogInterval, kLogLinesPerInterval);
  }

  Settings settings;
  Logger log;
  const Clock* clock;
  const Clock* linkClock;
  ConnectionLimits limits;
  Limiters limiters;
  std::shared_ptr<PushSink> sink;
  std::optional<asio::ssl::context> tls;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<ServerContext> ctx;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::signal_set signals{io};
  asio::steady_timer grace{io};
  asio::steady_timer backoff{io};
  asio::steady_timer logFlush{io};
  asio::steady_timer forgetTimer{io};
  asio::steady_timer sweepTimer{io};
  Duration linkSweep;
  uint16_t port = 0;
  // Redis's ups and downs, logged once each; used by the store's and the
  // cluster's threads, so it goes after them.
  std::unique_ptr<RedisHealth> redisHealth;
  // Goes first: its thread may still post to the io_context.
  std::unique_ptr<StoreThread> store;
  std::unique_ptr<Cluster> cluster;

  void release(const std::string& machineId) override {
    hub->drop(machineId, "replaced by a newer connection to another relay");
  }
  asio::awaitable<PhoneAnswer> serveRemote(std::string machineId, std::string path,
                                           std::string body) override {
    if (ctx->stopping) co_return PhoneAnswer{503, text::errorBody(text::kShuttingDown)};
    if (!limiters.machineRequests.allow(machineId)) {
      log.log("rate_limited", {{"machine", machineId}, {"what", "requests to this computer"}});
      co_return PhoneAnswer{429, text::errorBody(text::kComputerRateLimited)};
    }
    co_return co_await forwardHeld(*ctx, std::move(machineId), std::move(path), std::move(body));
  }
  std::vector<std::string> heldMachines() const override { return hub->machines(); }

  Status listen();
  asio::awaitable<void> acceptLoop();
  void forgetUnseen();
  void beginShutdown();
};

Status RelayServer::Impl::listen() {
  boost::system::error_code ec;
  std::string host = settings.listenHost == "localhost" ? "127.0.0.1" : settings.listenHost;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Error::make("can't listen on \"" + settings.listenHost + "\": not an IP address");
  tcp::endpoint endpoint(address, settings.listenPort);
  std::string where = settings.listenHost + ":" + std::to_string(settings.listenPort);
  if (acceptor.open(endpoint.protocol(), ec))
    return Error::make("can't listen on " + where + ": " + ec.message());
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec) || acceptor.bind(endpoint, ec) ||
      acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return Error::make("can't listen on " + where + ": " + ec.message());
  }
  port = acceptor.local_endpoint(ec).port();
  return ok();
}

asio::awaitable<void> RelayServer::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ctx->stopping) co_return;
    if (ec) {
      log.log("accept_failed", {{"error", ec.message()}});
      // Out of descriptors: give connections time to end instead of spinning.
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kUseTuple);
      if (ctx->stopping) co_return;
      continue;
    }
    boost::system::error_code peerError;
    auto peer = socket.remote_endpoint(peerError);
    if (peerError) continue;
    std::string address = peer.address().to_string();
    // Connections over a cap are closed at once, before any work or time
    // is spent on them: the socket closes as it goes out of scope.
    if (ctx->active >= limits.total) {
      log.log("connection_dropped", {{"addr", address}, {"reason", "too many connections"}});
      continue;
    }
    // Behind a proxy every connection comes from the proxy; limiting them
    // would throttle all clients together, so only requests are limited,
    // by the address the proxy forwards.
    std::string group = settings.behindProxy ? std::string() : addressGroup(address);
    if (!settings.behindProxy) {
      auto open = ctx->openPerAddress.find(group);
      if (open != ctx->openPerAddress.end() && open->second >= limits.perAddress) {
        log.log("connection_dropped",
                {{"addr", address}, {"reason", "too many connections from this address"}});
        continue;
      }
    }
    bool overRate = !settings.behindProxy && !limiters.connects.allow(group);
    beast::tcp_stream stream(std::move(socket));
    auto onDone = [this, address](std::exception_ptr e) {
      if (e) log.log("session_failed", {{"addr", address}});
    };
    if (tls) {
      asio::co_spawn(io,
                     serveConnection(asio::ssl::stream<beast::tcp_stream>(std::move(stream), *tls),
                                     address, group, overRate, *ctx),
                     onDone);
    } else {
      asio::co_spawn(io, serveConnection(std::move(stream), address, group, overRate, *ctx),
                     onDone);
    }
  }
}

// Forgets the computers not seen for settings.forgetAfter.
void RelayServer::Impl::forgetUnseen() {
  Time before = clock->now() - settings.forgetAfter;
  store->post([this, before](RegistrationStore& s) -> StoreThread::Done {
    Result<size_t> forgotten = s.forgetUnseenSince(before);
    return [this, forgotten] {
      asio::post(io, [this, forgotten] {
        if (!forgotten) {
          log.log("store_failed", {{"error", forgotten.error().message()}});
        } else if (*forgotten > 0) {
          log.log("computers_forgotten", {{"count", std::to_string(*forgotten)}});
        }
      });
    };
  });
}

void RelayServer::Impl::beginShutdown() {
  if (ctx->stopping) return;
  ctx->stopping = true;
  log.log("shutting_down", {});
  boost::system::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  backoff.cancel();
  logFlush.cancel();
  forgetTimer.cancel();
  hub->shutdown();
  if (cluster) cluster->stop();
  // Cutting a connection removes it from the map; work on a copy.
  auto idle = ctx->idle;
  for (auto& [id, cut] : idle) cut();
  // The sweep carries on meanwhile: it ends computers' links whose close
  // goes unanswered.
  if (ctx->active == 0) {
    sweepTimer.cancel();
    return;
  }
  ctx->onDrained = [this] {
    grace.cancel();
    sweepTimer.cancel();
  };
  grace.expires_after(kShutdownGrace);
  grace.async_wait([this](boost::system::error_code waitError) {
    if (waitError) return;
    log.log("shutdown_forced", {});
    io.stop();
  });
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayServer::~RelayServer() = default;

Result<std::unique_ptr<RelayServer>> RelayServer::create(const Settings& settings,
                                                         Dependencies deps) {
  if (auto st = settings.check(); !st) return st.error();
  auto impl = std::make_unique<Impl>(settings, deps);

  if (settings.redisURL.empty()) {
    auto store = MachineStore::open(settings.database);
    if (!store) return store.error();
    impl->store = std::make_unique<StoreThread>(std::move(*store));
  } else {
    auto address = RedisAddress::parse(settings.redisURL);
    if (!address) return address.error();
    Impl* raw = impl.get();
    impl->redisHealth = std::make_unique<RedisHealth>(
        [raw, where = address->describe()](bool up, const std::string& why) {
          if (up) {
            raw->log.log("redis_available", {{"redis", where}});
          } else {
            raw->log.log("redis_unavailable", {{"redis", where}, {"error", why}});
          }
        });
    RedisStoreOptions options;
    options.forgetAfter = settings.forgetAfter;
    options.registrationsPerHour = settings.registrationsPerHour;
    impl->store = std::make_unique<StoreThread>(std::make_unique<RedisRegistrations>(
        std::make_unique<RedisConnection>(*address, kRedisTimeout), options,
        impl->redisHealth.get()));
  }

  if (settings.tls()) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    auto& tls = *impl->tls;
    boost::system::error_code ec;
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    if (tls.use_certificate_chain_file(settings.tlsCert, ec)) {
      return Error::make("can't load the TLS certificate " + settings.tlsCert + ": " +
                         ec.message());
    }
    if (tls.use_private_key_file(settings.tlsKey, asio::ssl::context::pem, ec)) {
      return Error::make("can't load the TLS key " + settings.tlsKey + ": " + ec.message());
    }
    // An idle connection then holds no TLS buffers: tens of kilobytes each.
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
      return Error::make("the TLS key " + settings.tlsKey + " does not match the certificate " +
                         settings.tlsCert);
    }
  }

  if (deps.sink) {
    impl->sink = std::move(deps.sink);
  } else if (settings.pushSink == "webhook") {
    auto sink = WebhookSink::create(impl->io.get_executor(), settings.webhookURL, impl->log);
    if (!sink) return sink.error();
    impl->sink = std::move(*sink);
  } else {
    impl->sink = std::make_shared<LogPushSink>(impl->log);
  }

  impl->hub = std::make_unique<Hub>(impl->io.get_executor(), settings.answerTimeout,
                                    settings.maxPending, impl->log);
  impl->ctx.reset(new ServerContext{impl->settings, impl->log, *impl->clock, *impl->linkClock,
                                    *impl->store, *impl->sink, *impl->hub, impl->limiters});
  if (!settings.redisURL.empty()) {
    ClusterOptions options;
    options.address = *RedisAddress::parse(settings.redisURL);
    options.instance = newInstanceName();
    options.lease = settings.redisLease;
    options.answerTimeout = settings.answerTimeout;
    options.redisTimeout = kRedisTimeout;
    impl->cluster = std::make_unique<Cluster>(impl->io.get_executor(), std::move(options),
                                              impl->log, *impl, impl->redisHealth.get());
    impl->ctx->cluster = impl->cluster.get();
    impl->hub->setObserver([cluster = impl->cluster.get()](const std::string& id, bool held) {
      if (held) {
        cluster->held(id);
      } else {
        cluster->released(id);
      }
    });
  }
  if (auto st = impl->listen(); !st) return st.error();
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

uint16_t RelayServer::port() const { return impl_->port; }

void RelayServer::stopOnSignals() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.async_wait([impl = impl_.get()](boost::system::error_code ec, int signal) {
    if (ec) return;
    impl->log.log("signal", {{"signal", signal == SIGTERM ? "SIGTERM" : "SIGINT"}});
    impl->beginShutdown();
  });
}

Status RelayServer::run() {
  Impl& s = *impl_;
  s.log.log("listening", {{"host", s.settings.listenHost},
                          {"port", std::to_string(s.port)},
                          {"max_connections", std::to_string(s.limits.total)},
                          {"max_per_address", std::to_string(s.limits.perAddress)},
                          {"tls", s.tls ? "on" : "off"},
                          {"push_sink", s.settings.pushSink}});
  if (s.cluster) {
    s.log.log("cluster", {{"redis", RedisAddress::parse(s.settings.redisURL)->describe()},
                          {"instance", s.cluster->instance()}});
    s.cluster->start();
  }
  asio::co_spawn(s.io, s.acceptLoop(), [&s](std::exception_ptr e) {
    if (e) s.log.log("accept_loop_failed", {});
  });
  repeatEvery(s.logFlush, kLogInterval, [&s] { s.log.flush(); });
  repeatEvery(s.sweepTimer, s.linkSweep, [&s] { sweepLinks(*s.ctx); });
  s.forgetUnseen();
  repeatEvery(s.forgetTimer, kForgetInterval, [&s] { s.forgetUnseen(); });
  try {
    s.io.run();
  } catch (const std::exception& e) {
    return Error::make(std::string("relay stopped: ") + e.what());
  }
  s.log.flush();
  s.log.log("stopped", {});
  return ok();
}

Result<size_t> importIntoRedis(const Settings& settings) {
  auto address = RedisAddress::parse(settings.redisURL);
  if (!address) return address.error();
  RedisConnection redis(*address, std::chrono::milliseconds(5000));
  return importRegistrations(settings.importDatabase, redis, settings.forgetAfter,
                             SystemClock::instance().now());
}

void RelayServer::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->beginShutdown(); });
}

}  // namespace qm::relay
