#include "relay/cluster.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/random.h"
#include "relay/texts.h"

namespace qm::relay {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Requests and answers are at most the relay's 64 KiB bodies, escaped.
constexpr size_t kMaxMessage = 512 * 1024;
// The extra time an answer relayed by another relay may take.
constexpr auto kRelayedMargin = std::chrono::seconds(2);
constexpr auto kPollStep = std::chrono::milliseconds(200);

std::string presenceKey(const std::string& machineId) { return "qm:at:" + machineId; }
std::string aliveKey(const std::string& instance) { return "qm:alive:" + instance; }
std::string channelOf(const std::string& instance) { return "qm:to:" + instance; }

// Claims a computer for ARGV[1] and tells the relay that held it before, if
// another, with the message ARGV[2].
constexpr std::string_view kClaimScript = R"lua(
local old = redis.call('SET', KEYS[1], ARGV[1], 'GET')
if old and old ~= ARGV[1] then redis.call('PUBLISH', 'qm:to:' .. old, ARGV[2]) end
return 1
)lua";

// Removes the claim of ARGV[1], unless another relay has claimed since.
constexpr std::string_view kReleaseScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua";

// Claims again, after Redis was away, a computer ARGV[1] still holds,
// unless a live relay claimed it meanwhile: then returns 0.
constexpr std::string_view kRestoreScript = R"lua(
local h = redis.call('GET', KEYS[1])
if (not h) or h == ARGV[1] or redis.call('EXISTS', 'qm:alive:' .. h) == 0 then
  redis.call('SET', KEYS[1], ARGV[1])
  return 1
end
return 0
)lua";

// Publishes the request ARGV[1] to the live relay holding the computer,
// when it is not the asking relay ARGV[2]; returns how many relays heard
// it. The claim of a relay whose lease ran out stays: that relay may be
// about to renew it after an outage, and the computer's next connection
// replaces it anyway.
constexpr std::string_view kRouteScript = R"lua(
local h = redis.call('GET', KEYS[1])
if (not h) or h == ARGV[2] then return 0 end
if redis.call('EXISTS', 'qm:alive:' .. h) == 0 then return 0 end
return redis.call('PUBLISH', 'qm:to:' .. h, ARGV[1])
)lua";

std::string field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string newInstanceName() {
  char host[64] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string name;
  for (char c : std::string_view(host)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
      name += c;
  }
  return (name.empty() ? "relay" : name) + "-" + base64URLEncode(randomBytes(6));
}

// Runs Redis commands in order on a thread of its own, on one connection.
class Cluster::Worker {
 public:
  using Job = std::function<void(RedisConnection&)>;

  explicit Worker(std::unique_ptr<RedisConnection> redis)
      : redis_(std::move(redis)), thread_([this] { loop(); }) {}

  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void post(Job job) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  // Jobs queued when the worker stops still run: they remove this relay's
  // records. A Redis that is away fails them quickly, as a connection that
  // failed waits before it tries again.
  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(*redis_);
    }
  }

  std::unique_ptr<RedisConnection> redis_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Reads this relay's channel on a thread of its own, subscribing again
// whenever the connection is lost.
class Cluster::Subscriber {
 public:
  Subscriber(std::unique_ptr<RedisConnection> redis, std::string channel, Duration retry,
             std::function<void(std::string)> onMessage, std::function<void()> onSubscribed,
             RedisHealth* health)
      : redis_(std::move(redis)),
        channel_(std::move(channel)),
        retry_(retry),
        onMessage_(std::move(onMessage)),
        onSubscribed_(std::move(onSubscribed)),
        health_(health),
        thread_([this] { loop(); }) {}

  ~Subscriber() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void loop() {
    while (!stopping()) {
      Status sent = redis_->send({"SUBSCRIBE", channel_});
      if (health_ != nullptr) health_->report(sent);
      if (sent) {
        bool confirmed = false;
        while (!stopping()) {
          auto reply = redis_->receive(kPollStep);
          if (!reply) {
            if (health_ != nullptr) health_->report(reply);
            break;
          }
          if (!*reply) continue;
          const RedisReply& r = **reply;
          if (r.kind != RedisReply::Kind::kArray || r.elements.size() != 3) continue;
          if (r.elements[0].str == "subscribe" && !confirmed) {
            confirmed = true;
            onSubscribed_();
          } else if (r.elements[0].str == "message" && r.elements[2].str.size() <= kMaxMessage) {
            onMessage_(r.elements[2].str);
          }
        }
      }
      redis_->disconnect();
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, retry_, [this] { return stopping_; });
    }
  }

  std::unique_ptr<RedisConnection> redis_;
  std::string channel_;
  Duration retry_;
  std::function<void(std::string)> onMessage_;
  std::function<void()> onSubscribed_;
  RedisHealth* health_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Lives in the frame of the forward call that waits on it.
struct Cluster::Pending {
  explicit Pending(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::optional<PhoneAnswer> answer;
};

Cluster::Cluster(asio::any_io_executor ex, ClusterOptions options, const Logger& log,
                 ClusterHost& host, RedisHealth* health)
    : ex_(std::move(ex)),
      options_(std::move(options)),
      log_(log),
      host_(host),
      health_(health),
      renewTimer_(ex_),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.redisTimeout);
  worker_ = std::make_unique<Worker>(std::make_unique<RedisConnection>(options_.address, timeout));
}

Cluster::~Cluster() {
  alive_->store(false);
  subscriber_.reset();
  worker_.reset();
}

void Cluster::run(std::vector<std::string> args, std::function<void(Result<RedisReply>)> after) {
  auto alive = alive_;
  auto ex = ex_;
  RedisHealth* health = health_;
  worker_->post([this, alive, ex, health, args = std::move(args),
                 after = std::move(after)](RedisConnection& redis) {
    Result<RedisReply> r = redis.command(args);
    if (health != nullptr) health->report(r);
    if (after && alive->load()) {
      asio::post(ex, [alive, after, r = std::move(r)] {
        if (alive->load()) after(r);
      });
    }
  });
}

void Cluster::start() {
  auto alive = alive_;
  auto ex = ex_;
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.redisTimeout);
  subscriber_ = std::make_unique<Subscriber>(
      std::make_unique<RedisConnection>(options_.address, timeout), channelOf(options_.instance),
      options_.redisTimeout,
      [this, alive, ex](std::string payload) {
        if (!alive->load()) return;
        asio::post(ex, [this, alive, payload = std::move(payload)] {
          if (alive->load()) onMessage(payload);
        });
      },
      [this, alive, ex] {
        // Messages sent while the subscription was down are lost, and
        // Redis may have lost the records: claim the computers again.
        if (!alive->load()) return;
        asio::post(ex, [this, alive] {
          if (alive->load()) onRedisBack();
        });
      },
      health_);
  renewEvery();
}

void Cluster::renewEvery() {
  if (stopped_) return;
  auto leaseMs = std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease).count();
  run({"SET", aliveKey(options_.instance), "1", "PX", std::to_string(leaseMs)});
  renewTimer_.expires_after(options_.lease / 3);
  renewTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) renewEvery();
  });
}

void Cluster::onRedisBack() {
  if (stopped_) return;
  auto leaseMs = std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease).count();
  run({"SET", aliveKey(options_.instance), "1", "PX", std::to_string(leaseMs)});
  for (const std::string& machineId : host_.heldMachines()) {
    run({"EVAL", std::string(kRestoreScript), "1", presenceKey(machineId), options_.instance},
        [this, machineId](Result<RedisReply> r) {
          if (r && r->integer == 0) {
            log_.log("agent_replaced", {{"machine", machineId}, {"by", "another relay"}});
            host_.release(machineId);
          }
        });
  }
}

void Cluster::held(const std::string& machineId) {
  if (stopped_) return;
  json::object drop{{"t", "drop"}, {"m", machineId}};
  run({"EVAL", std::string(kClaimScript), "1", presenceKey(machineId), options_.instance,
       json::serialize(drop)});
}

void Cluster::released(const std::string& machineId) {
  run({"EVAL", std::string(kReleaseScript), "1", presenceKey(machineId), options_.instance});
}

void Cluster::finish(const std::string& id, PhoneAnswer answer) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second->answer = std::move(answer);
  it->second->timer.cancel();
  pending_.erase(it);
}

asio::awaitable<PhoneAnswer> Cluster::forward(std::string machineId, std::string path,
                                              std::string body) {
  if (stopped_) co_return PhoneAnswer{503, text::errorBody(text::kShuttingDown)};
  std::string id = newRequestId();
  Pending pending(ex_);
  pending.timer.expires_after(options_.answerTimeout + kRelayedMargin);
  pending_.emplace(id, &pending);
  json::object request{{"t", "req"}, {"from", options_.instance}, {"id", id}, {"m", machineId},
                       {"p", path},  {"b", std::move(body)}};
  run({"EVAL", std::string(kRouteScript), "1", presenceKey(machineId), json::serialize(request),
       options_.instance},
      [this, id](Result<RedisReply> r) {
        if (!r || r->integer <= 0)
          finish(id, PhoneAnswer{503, text::errorBody(text::kNotConnected)});
      });
  co_await pending.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (auto it = pending_.find(id); it != pending_.end() && it->second == &pending) {
    pending_.erase(it);
  }
  if (pending.answer) co_return std::move(*pending.answer);
  log_.log("request_timeout", {{"machine", machineId}, {"via", "another relay"}});
  co_return PhoneAnswer{504, text::errorBody(text::kNoAnswer)};
}

void Cluster::onMessage(const std::string& payload) {
  if (stopped_) return;
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec || !v.is_object()) {
    log_.log("cluster_message_ignored", {{"reason", "not a JSON object"}});
    return;
  }
  const json::object& o = v.get_object();
  std::string type = field(o, "t");
  if (type == "ans") {
    const json::value* s = o.if_contains("s");
    int status = s != nullptr && s->is_int64() ? static_cast<int>(s->get_int64()) : 0;
    if (status < 100 || status > 599) status = 502;
    finish(field(o, "id"), PhoneAnswer{status, field(o, "b")});
  } else if (type == "req") {
    std::string from = field(o, "from");
    std::string id = field(o, "id");
    std::string machineId = field(o, "m");
    std::string path = field(o, "p");
    if (from.empty() || id.empty() || machineId.empty()) return;
    asio::co_spawn(
        ex_,
        [this, alive = alive_, from, id, machineId, path,
         body = field(o, "b")]() mutable -> asio::awaitable<void> {
          PhoneAnswer a = co_await host_.serveRemote(machineId, path, std::move(body));
          if (!alive->load()) co_return;
          json::object answer{{"t", "ans"}, {"id", id}, {"s", a.status}, {"b", std::move(a.body)}};
          run({"PUBLISH", channelOf(from), json::serialize(answer)});
        },
        asio::detached);
  } else if (type == "drop") {
    std::string machineId = field(o, "m");
    log_.log("agent_replaced", {{"machine", machineId}, {"by", "another relay"}});
    host_.release(machineId);
  }
}

void Cluster::stop() {
  if (stopped_) return;
  stopped_ = true;
  renewTimer_.cancel();
  auto waiting = pending_;
  for (auto& [id, p] : waiting) finish(id, PhoneAnswer{503, text::errorBody(text::kShuttingDown)});
  // The links are closing, but a computer that does not answer the close
  // may keep its own until shutdown cuts it: release them all now.
  for (const std::string& machineId : host_.heldMachines()) released(machineId);
  run({"DEL", aliveKey(options_.instance)});
}

}  // namespace qm::relay
