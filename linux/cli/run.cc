#include "linux/cli/run.h"

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <stop_token>
#include <thread>

#include "base/brand.h"
#include "base/fs.h"
#include "core/state.h"
#include "linux/agent/agent.h"
#include "linux/agent/card.h"
#include "linux/agent/control.h"
#include "linux/agent/relay.h"
#include "linux/backends/keyring.h"
#include "linux/backends/screen_choice.h"

namespace qm {

namespace {

// The agent as its relay link sees it.
class AgentRelayHost : public RelayHost {
 public:
  explicit AgentRelayHost(Agent& agent) : agent_(agent) {}

  RelayTarget relayTarget() override {
    State s = agent_.state();
    RelayTarget t{s.relayURL(), s.machineId, SecretString(s.agentSecret)};
    secureClear(s.agentSecret);
    return t;
  }
  RelayAnswer handleRelayRequest(std::string_view path, std::string_view body) override {
    Agent::Answer a = agent_.handle(path, body);
    return {a.status, std::move(a.body)};
  }
  std::optional<RelayAnswer> answerAtOnce(std::string_view path, std::string_view body) override {
    std::optional<Agent::Answer> a = agent_.answerAtOnce(path, body);
    if (!a) return std::nullopt;
    return RelayAnswer{a->status, std::move(a->body)};
  }
  void setRelayStatus(std::string status) override { agent_.setRelayStatus(std::move(status)); }
  void setRelaySender(RelaySender sender) override { agent_.setRelaySender(std::move(sender)); }
  void setRelayPoster(RelayPoster poster) override { agent_.setRelayPoster(std::move(poster)); }
  void runRelayCard(std::stop_token end, RelaySender writer) override {
    runCard(agent_, writer, end);
  }
  void relayLog(std::string_view line) override { agent_.log(line); }

 private:
  Agent& agent_;
};

// Blocks SIGINT and SIGTERM in every thread started from here on, and
// requests `stop` from a thread of its own when one arrives. Restores the
// signal mask when it goes away.
class StopOnSignals {
 public:
  StopOnSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::jthread([this](std::stop_token) {
      int sig = 0;
      while (sigwait(&set_, &sig) == 0) {
        if (sig == SIGINT || sig == SIGTERM) break;
      }
      source_.request_stop();
    });
  }
  ~StopOnSignals() {
    if (!source_.stop_requested()) {
      // Wake the waiter with a signal it takes as "stop" and is blocked for.
      pthread_kill(waiter_.native_handle(), SIGTERM);
    }
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::stop_source source_;
  std::jthread waiter_;
};

}  // namespace

Status cmdRun() {
  auto lock = lockState();
  if (!lock) {
    if (lock.error().is(errStateLocked)) {
      return Error::withCause("another " + std::string(Brand::name) + " agent is already running",
                              lock.error());
    }
    return lock.error();
  }
  // Ours alone now that the lock is held: a save killed part-way left it.
  if (Status s = removeLeftoverSave(RealFileSystem::instance()); !s) return s;
  auto state = loadState();
  if (!state) {
    return Error::withCause("reading " + statePath() + ": " + state.error().message(),
                            state.error());
  }
  auto choice = chooseScreen(systemScreenProbe());
  if (!choice) return choice.error();
  KeyringPasswords passwords;
  const std::string relay = state->relayURL();
  const std::string machineName = state->machineName;
  // Phones and the relay can make the agent log; a peer that repeats itself
  // must not fill the journal.
  AgentOptions options;
  options.log = filteredLog(logToStderr, SystemClock::instance());
  Agent agent(std::move(*state), *choice->screen, passwords, std::move(options));

  logToStderr(std::string(Brand::name) + " agent " + std::string(Brand::version) + " on " +
              machineName + ", lock screen: " + choice->screen->name() + ", relay: " + relay);
  logToStderr("Lock screen: " + choice->screen->name() + " (" + choice->reason + ")");

  StopOnSignals signals;
  std::jthread control([&agent, stop = signals.token()](std::stop_token) {
    if (Status s = serveControl(agent, stop); !s) {
      agent.log("Control socket unavailable: " + s.error().message());
    }
  });
  {
    AgentRelayHost host(agent);
    Relay relayLink(host);
    relayLink.runRelay(signals.token());
  }
  // Connections still being served finish on their own; the listener has
  // closed because the same stop was requested.
  control.join();
  return ok();
}

}  // namespace qm
