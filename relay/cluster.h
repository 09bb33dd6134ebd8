// Several relays behind one load balancer, sharing what they must through
// Redis. Each relay records which computers it holds and keeps that record
// alive with a lease it renews, so that the computers of a relay that dies
// stop counting as connected once the lease runs out. A phone request that
// reaches a relay not holding its computer is published to the holding
// relay's channel and answered through the asking relay's channel. A
// computer that connects to a second relay takes over: the first one is
// told to close its link.
//
// The network thread never waits for Redis: commands run on a thread of the
// cluster's own, subscriptions are read on another, and their outcomes come
// back to the network thread through its executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "relay/hub.h"
#include "relay/log.h"
#include "relay/redis.h"

namespace qm::relay {

// What the cluster asks of the relay it belongs to; called on the network
// thread.
class ClusterHost {
 public:
  virtual ~ClusterHost() = default;
  // Another relay now holds `machineId`: close this relay's link to it.
  virtual void release(const std::string& machineId) = 0;
  // Serves a phone request that another relay passed on for a computer
  // this relay holds.
  virtual boost::asio::awaitable<PhoneAnswer> serveRemote(std::string machineId, std::string path,
                                                          std::string body) = 0;
  // The computers this relay holds now.
  virtual std::vector<std::string> heldMachines() const = 0;
};

struct ClusterOptions {
  RedisAddress address;
  // This relay's name in Redis; unique per running relay.
  std::string instance;
  // How long this relay's record lives without renewal; renewed every
  // third of it.
  Duration lease = std::chrono::seconds(15);
  // How long a phone waits for its computer; an answer relayed from
  // another relay gets a little longer, for the trip through Redis.
  Duration answerTimeout = std::chrono::seconds(25);
  // Bounds each Redis command, and the wait before reconnecting.
  Duration redisTimeout = std::chrono::seconds(1);
};

// A fresh instance name: the host's name and random characters.
std::string newInstanceName();

class Cluster {
 public:
  // REQUIRES: log, host and health (may be null) outlive the cluster.
  Cluster(boost::asio::any_io_executor ex, ClusterOptions options, const Logger& log,
          ClusterHost& host, RedisHealth* health);
  // Runs the commands still queued (the records of a stop), then ends the
  // threads.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Starts the subscription and the lease.
  void start();

  // This relay now holds `machineId`: recorded, and a relay that held it
  // before is told to let it go.
  void held(const std::string& machineId);
  // This relay no longer holds `machineId`.
  void released(const std::string& machineId);

  // Passes a phone request to the relay holding `machineId` and waits for
  // its answer, the time-out or shutdown. Always yields an answer for the
  // phone: 503 when no relay holds the computer or Redis is away.
  boost::asio::awaitable<PhoneAnswer> forward(std::string machineId, std::string path,
                                              std::string body);

  // Stops renewing, removes this relay's records and answers waiting
  // requests 503; later forward calls get 503 at once.
  void stop();

  const std::string& instance() const { return options_.instance; }

 private:
  class Worker;
  class Subscriber;
  struct Pending;

  void renewEvery();
  void onMessage(const std::string& payload);
  void onRedisBack();
  void finish(const std::string& id, PhoneAnswer answer);
  // Queues a command job; `after` runs on the network thread with its
  // outcome.
  void run(std::vector<std::string> args, std::function<void(Result<RedisReply>)> after = nullptr);

  boost::asio::any_io_executor ex_;
  ClusterOptions options_;
  const Logger& log_;
  ClusterHost& host_;
  RedisHealth* health_;
  boost::asio::steady_timer renewTimer_;
  bool stopped_ = false;
  std::unordered_map<std::string, Pending*> pending_;
  // Shared with the threads' callbacks, which check it before they post:
  // false once the cluster is going.
  std::shared_ptr<std::atomic<bool>> alive_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<Subscriber> subscriber_;
};

}  // namespace qm::relay
