// The agent's work per phone request, in-process: pairing, a hello with
// the signed command that follows it, one approval from the checker's
// request to its verdict, and sealing the password to a phone. Saves go to
// a folder in memory without being flushed to stable storage, so the
// figures show the agent's own work rather than the disk's.
//
// Run with the release build: qm-agent-bench [Google Benchmark options].
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "AppCore/phone.h"
#include "base/fs.h"
#include "core/seal.h"
#include "linux/agent/agent.h"
#include "linux/agent/agent_testing.h"
#include "linux/agent/control.h"

namespace qm {
namespace {

using fixtures::kMachineId;
using fixtures::kMachineName;

// Writes as the agent does, without the flushes to stable storage.
class UnflushedFileSystem : public FileSystemWrapper {
 public:
  UnflushedFileSystem() : FileSystemWrapper(RealFileSystem::instance()) {}
  Status sync(int) override { return ok(); }
  Status syncDir(const std::string&) override { return ok(); }
};

void failWith(benchmark::State& state, const std::string& what) {
  state.SkipWithError(what.c_str());
}

// An agent with its state in a fresh folder, a test screen and keyring, a
// relay link that takes every frame, and one paired phone.
class BenchAgent {
 public:
  BenchAgent() : dir_(makeDir()), phone_(*phone::Phone::create("PHONE-A", "Ada's iPhone", true)) {
    ::setenv("QUILLMOOR_CONFIG_DIR", dir_.c_str(), 1);
    State state;
    state.machineId = kMachineId;
    state.machineName = kMachineName;
    state.agentSecret = "secret";
    state.relay = "https://relay.example";
    PairedDevice device;
    device.id = phone_.deviceId();
    device.name = phone_.deviceName();
    device.publicKey = phone_.publicKey();
    device.passwordKey = phone_.passwordPublicKey();
    device.pairedAt = SystemClock::instance().now();
    state.devices = {device};
    Agent::Options options;
    options.fs = &fs_;
    options.log = [](std::string_view) {};
    options.userName = "ada";
    agent_ = std::make_unique<Agent>(state, screen_, passwords_, options);
    agent_->setRelayStatus("connected");
    agent_->setRelaySender([](std::string_view) { return ok(); });
    agent_->setRelayPoster([](std::string, std::function<void(Status)> done) { done(ok()); });
  }
  ~BenchAgent() {
    agent_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    ::unsetenv("QUILLMOOR_CONFIG_DIR");
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;

  Agent& agent() { return *agent_; }
  const phone::Phone& phone() const { return phone_; }

  PairingInvite invite() {
    PairingInvite invite;
    invite.machineId = kMachineId;
    invite.machineName = kMachineName;
    invite.platform = "linux";
    invite.relay = "https://relay.example";
    invite.token = agent_->auth().startPairing().token;
    return invite;
  }

 private:
  // In memory where the system has a folder for it: replacing a file on a
  // disk file system makes the kernel write it out at once, which is the
  // disk's time, not the agent's.
  static std::string makeDir() {
    const std::string parent = ::access("/dev/shm", W_OK) == 0
                                   ? "/dev/shm"
                                   : std::filesystem::temp_directory_path().string();
    std::string pattern = parent + "/qm-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }

  std::string dir_;
  UnflushedFileSystem fs_;
  fixtures::TestScreen screen_;
  fixtures::TestPasswords passwords_;
  phone::Phone phone_;
  std::unique_ptr<Agent> agent_;
};

// The phone pairs again with a fresh pairing code each time; making the
// code is the computer's work before the QR code is shown, so it is not
// counted.
void BM_Pair(benchmark::State& state) {
  BenchAgent bench;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string body = bench.phone().pairRequest(bench.invite()).toJSON();
    state.ResumeTiming();
    Agent::Answer answer = bench.agent().handle("/v1/pair", body);
    if (answer.status != 200) return failWith(state, "pair: " + answer.body);
  }
}
BENCHMARK(BM_Pair)->Unit(benchmark::kMicrosecond);

// What the agent does for one signed status command: the hello that gives
// the phone its challenge, and the command. The phone's signing is not
// counted.
void BM_HelloAndCommand(benchmark::State& state) {
  BenchAgent bench;
  const phone::Phone& phone = bench.phone();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string helloBody = phone.hello().toJSON();
    state.ResumeTiming();
    Agent::Answer hello = bench.agent().handle("/v1/hello", helloBody);
    state.PauseTiming();
    auto helloResponse = HelloResponse::fromJSON(hello.body);
    if (hello.status != 200 || !helloResponse) return failWith(state, "hello: " + hello.body);
    auto command = phone.command("status", *helloResponse);
    if (!command) return failWith(state, "command: " + command.error().message());
    const std::string commandBody = command->toJSON();
    state.ResumeTiming();
    Agent::Answer answer = bench.agent().handle("/v1/command", commandBody);
    if (answer.status != 200) return failWith(state, "command: " + answer.body);
  }
}
BENCHMARK(BM_HelloAndCommand)->Unit(benchmark::kMicrosecond);

// One approval as the checker and the phone see it, from the moment the
// control server has read the checker's request: the "waiting" answer, the phone's approve, the
// decision, and the checker's verdict. Everything is counted, the phone's
// signature and the checker's side included.
void BM_Approval(benchmark::State& state) {
  BenchAgent bench;
  Approval approval;
  approval.title = "sudo apt upgrade";
  approval.detail = "ada on pts/1";
  approval.nonce = "n0nce-n0nce-n0nce-n0nce-n0nce-n0nce-n0nce-x";
  approval.expiresIn = 30;
  int64_t n = 0;
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return failWith(state, "socketpair failed");
    }
    ControlConnection agentSide{UniqueFd(fds[0])};
    ControlConnection checker{UniqueFd(fds[1])};
    checker.setDeadline(std::chrono::seconds(10));
    approval.id = "approval" + std::to_string(n++);
    std::thread served([&] { bench.agent().serveApproval(agentSide, approval); });
    auto waiting = checker.read<CheckerMessage>();
    bool done = waiting && waiting->waiting;
    if (done) {
      auto approve = bench.phone().approve(kMachineId, approval);
      std::future<Agent::Answer> answer = std::async(std::launch::async, [&] {
        return bench.agent().handle("/v1/command", approve->toJSON());
      });
      auto decision = checker.read<CheckerMessage>();
      done = decision && decision->decision == "approve";
      CheckerMessage verdict;
      verdict.accepted = true;
      done = done && checker.writeLine(verdict.toJSON()).has_value();
      done = answer.get().status == 200 && done;
    }
    ::shutdown(checker.fd(), SHUT_RDWR);
    served.join();
    if (!done) return failWith(state, "the approval did not complete");
  }
}
BENCHMARK(BM_Approval)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Sealing the login password to a phone's password key, as the agent does
// for each phone after the password changes.
void BM_SealPassword(benchmark::State& state) {
  auto phone = phone::Phone::create("PHONE-A", "Ada's iPhone", true);
  for (auto _ : state) {
    auto sealed = sealPassword("correct horse battery staple", phone->passwordPublicKey(),
                               kMachineId, phone->deviceId());
    if (!sealed) return failWith(state, sealed.error().message());
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealPassword)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
