// Two relays sharing Redis behind HAProxy, as an operator runs them when
// one machine is not enough: a real redis-server, haproxy, agent and phone
// simulator on loopback. The phone reaches the computer whichever relay
// takes its request; the computer moves to the other relay when its own
// stops; Redis may go away and come back without anything restarting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/harness.h"

namespace qm::e2e {
namespace {

constexpr const char* kRedisServer = "/usr/bin/redis-server";
constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// A loopback port that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The balancer's configuration: WebSocket-aware (an upgraded connection is
// a tunnel with a long time-out), relays checked on /healthz often enough
// for a short test, and a request to a relay that just went away tried on
// the other.
std::string haproxyConfig(int port, int relay1, int relay2) {
  return "global\n"
         "  maxconn 4096\n"
         "defaults\n"
         "  mode http\n"
         "  timeout connect 1s\n"
         "  timeout client 60s\n"
         "  timeout server 60s\n"
         "  timeout tunnel 1h\n"
         "  retries 3\n"
         "  option redispatch\n"
         "frontend relay\n"
         "  bind 127.0.0.1:" +
         std::to_string(port) +
         "\n"
         "  option forwardfor\n"
         "  default_backend relays\n"
         "backend relays\n"
         "  balance roundrobin\n"
         "  option httpchk GET /healthz\n"
         "  http-check expect status 200\n"
         "  default-server inter 300ms fall 2 rise 1\n"
         "  server r1 127.0.0.1:" +
         std::to_string(relay1) +
         " check\n"
         "  server r2 127.0.0.1:" +
         std::to_string(relay2) + " check\n";
}

class ClusterE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    if (buildDir().empty()) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
    if (::access(kRedisServer, X_OK) != 0 || ::access(kHaproxy, X_OK) != 0) {
      GTEST_SKIP() << "redis-server or haproxy is not installed";
    }
    ASSERT_TRUE(startRedis());
    std::string redis = "unix://" + dir_ / "redis.sock";
    relays_.reserve(2);
    for (int i = 0; i < 2; ++i) {
      relays_.emplace_back(dir_ / ("relay" + std::to_string(i)),
                           std::vector<std::string>{"--redis", redis, "--redis-lease", "1s",
                                                    "--behind-proxy", "--answer-timeout", "10s"});
      std::filesystem::create_directories(dir_ / ("relay" + std::to_string(i)));
      Status s = relays_.back().start();
      ASSERT_TRUE(s) << s.error().message();
    }
    port_ = freePort();
    {
      std::ofstream cfg(dir_ / "haproxy.cfg");
      cfg << haproxyConfig(port_, relays_[0].port(), relays_[1].port());
    }
    auto p = Process::start(Spawn{kHaproxy, {"-db", "-f", dir_ / "haproxy.cfg"}});
    ASSERT_TRUE(p);
    haproxy_.emplace(std::move(*p));
    for (int i = 0; i < 100 && !accepting(port_); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(accepting(port_)) << haproxy_->output();
    // Both relays pass their first health check.
    std::this_thread::sleep_for(400ms);
  }

  void TearDown() override {
    haproxy_.reset();
    agent_.reset();
    for (auto& r : relays_) r.stop();
    if (redis_) {
      redis_->signal(SIGTERM);
      redis_->wait(10s);
    }
  }

  bool startRedis() {
    auto p = Process::start(
        Spawn{kRedisServer,
              {"--port", "0", "--unixsocket", dir_ / "redis.sock", "--unixsocketperm", "700",
               "--dir", dir_.path(), "--save", "", "--appendonly", "yes", "--daemonize", "no"}});
    if (!p) return false;
    redis_.emplace(std::move(*p));
    return redis_->waitFor("ready to accept connections", 10s);
  }

  // A phone request through the balancer; true when the computer answered.
  bool hello() {
    Ran r = phone_.run({"hello"});
    return r.status == 0;
  }
  // Retries hello for a few seconds, for what settles in the background.
  bool helloSoon(int needed) {
    int inARow = 0;
    for (int i = 0; i < 60 && inARow < needed; ++i) {
      if (hello()) {
        ++inARow;
      } else {
        inARow = 0;
        std::this_thread::sleep_for(200ms);
      }
    }
    return inARow >= needed;
  }
  // The relay that took the agent's connection; 2 when none did.
  size_t holder() {
    for (size_t i : {0u, 1u}) {
      if (relays_[i].process().output().find("event=agent_connected ") != std::string::npos) {
        return i;
      }
    }
    return 2;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  TempDir dir_;
  std::optional<Process> redis_;
  std::optional<Process> haproxy_;
  std::vector<Relay> relays_;
  int port_ = 0;
  std::optional<Agent> agent_;
  Phone phone_{dir_ / "phone"};
};

TEST_F(ClusterE2ETest, ThePhoneReachesTheComputerThroughEitherRelay) {
  agent_.emplace(dir_ / "agent", url());
  Status started = agent_->start();
  ASSERT_TRUE(started) << started.error().message();
  Result<std::string> invite = agent_->invite();
  ASSERT_TRUE(invite) << invite.error().message();
  Ran paired = phone_.run({"pair", *invite});
  ASSERT_EQ(paired.status, 0) << paired.output;

  // The balancer takes turns: each relay serves phone requests, and the one
  // without the computer passes them on.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Ran r = phone_.run({"hello"});
    EXPECT_EQ(r.status, 0) << r.output;
  }
  for (Relay& r : relays_) {
    EXPECT_NE(r.process().output().find("event=phone_request "), std::string::npos)
        << r.process().output();
  }

  // Redis goes away: the relay holding the computer still serves it.
  size_t held = holder();
  ASSERT_LT(held, 2u);
  redis_->signal(SIGTERM);
  ASSERT_EQ(redis_->wait(10s), 0);
  int served = 0;
  for (int i = 0; i < 4; ++i) served += hello() ? 1 : 0;
  EXPECT_GE(served, 1);
  EXPECT_NE(relays_[held].process().output().find("event=redis_unavailable "), std::string::npos);

  // It comes back, and so does every route, with nothing restarted.
  ASSERT_TRUE(startRedis());
  EXPECT_TRUE(helloSoon(4));

  // The relay holding the computer stops: the agent comes back through the
  // balancer to the other one.
  size_t outputs[2] = {relays_[0].process().output().size(), relays_[1].process().output().size()};
  size_t agentOutput = agent_->process().output().size();
  ASSERT_EQ(relays_[held].stop(), 0);
  ASSERT_TRUE(agent_->process().waitFor("Connected to ", 30s, agentOutput))
      << agent_->process().output();
  EXPECT_TRUE(relays_[1 - held].process().waitFor("event=agent_connected ", 10s, outputs[1 - held]))
      << relays_[1 - held].process().output();
  EXPECT_TRUE(helloSoon(3));
}

}  // namespace
}  // namespace qm::e2e
