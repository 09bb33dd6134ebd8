// Test doubles and a fixture for the agent's tests: a screen and a keyring
// that can be told to fail or stall, a file system whose saves can fail,
// a fake clock, a state in a temporary configuration directory, and a
// phone (the shared app core's) that builds real, signed request bodies.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "AppCore/phone.h"
#include "base/fs.h"
#include "linux/agent/agent.h"
#include "linux/agent/control.h"

namespace qm::fixtures {

// Lets a test hold a thread at a point: the thread calls Pass, which
// returns once the test has opened the gate.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Blocks until `n` threads have reached the gate.
  void awaitArrivals(int n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// A screen whose behaviour each test sets before the agent uses it.
class TestScreen : public Screen {
 public:
  // Settings: set before the agent runs.
  bool passwordNeeded = false;
  std::optional<std::string> isLockedError;
  std::optional<std::string> lockError;
  std::optional<std::string> unlockError;
  bool neverLocks = false;     // Lock succeeds but the screen stays unlocked
  bool neverUnlocks = false;   // Unlock succeeds but the screen stays locked
  Gate* unlockGate = nullptr;  // Unlock waits here first

  Result<bool> isLocked() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (isLockedError) return Error::make(*isLockedError);
    return locked_;
  }
  Status lock() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++lockCalls_;
    if (lockError) return Error::make(*lockError);
    if (!neverLocks) locked_ = true;
    return ok();
  }
  std::string name() const override { return "test"; }
  bool needsPassword() const override { return passwordNeeded; }
  Status unlock(const SecretString& password) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      unlockPasswords_.push_back(password.str());
    }
    if (unlockGate != nullptr) unlockGate->pass();
    std::lock_guard<std::mutex> lock(mu_);
    if (unlockError) return Error::make(*unlockError);
    if (!neverUnlocks) locked_ = false;
    return ok();
  }
  void wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++wakes_;
  }

  // Back to the settings and state of a new screen.
  void reset() {
    passwordNeeded = neverLocks = neverUnlocks = false;
    isLockedError = lockError = unlockError = std::nullopt;
    unlockGate = nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    locked_ = false;
    wakes_ = lockCalls_ = 0;
    unlockPasswords_.clear();
  }
  void setLocked(bool locked) {
    std::lock_guard<std::mutex> lock(mu_);
    locked_ = locked;
  }
  bool locked() {
    std::lock_guard<std::mutex> lock(mu_);
    return locked_;
  }
  int wakes() {
    std::lock_guard<std::mutex> lock(mu_);
    return wakes_;
  }
  int lockCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return lockCalls_;
  }
  std::vector<std::string> unlockPasswords() {
    std::lock_guard<std::mutex> lock(mu_);
    return unlockPasswords_;
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  int wakes_ = 0;
  int lockCalls_ = 0;
  std::vector<std::string> unlockPasswords_;
};

// An in-memory keyring with a settable check verdict and failures.
class TestPasswords : public PasswordStore {
 public:
  passwordCheck check(const SecretString& password) override {
    std::lock_guard<std::mutex> lock(mu_);
    checked_.push_back(password.str());
    return check_;
  }
  Status clear() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++clears_;
    if (clearError_) return Error::make(*clearError_);
    stored_.reset();
    return ok();
  }
  Result<SecretString> load() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (loadError_) return Error::make(*loadError_);
    if (!stored_) return errNoPassword;
    return SecretString(*stored_);
  }
  Status save(const SecretString& password) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (saveError_) return Error::make(*saveError_);
    stored_ = password.str();
    return ok();
  }

  // Back to an empty keyring that fails nothing and finds every password
  // correct.
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    check_ = passwordCheck::correct;
    stored_.reset();
    loadError_.reset();
    saveError_.reset();
    clearError_.reset();
    checked_.clear();
    clears_ = 0;
  }
  void setCheck(passwordCheck c) {
    std::lock_guard<std::mutex> lock(mu_);
    check_ = c;
  }
  void setStored(std::optional<std::string> pw) {
    std::lock_guard<std::mutex> lock(mu_);
    stored_ = std::move(pw);
  }
  void failLoad(std::optional<std::string> e) {
    std::lock_guard<std::mutex> lock(mu_);
    loadError_ = std::move(e);
  }
  void failSave(std::optional<std::string> e) {
    std::lock_guard<std::mutex> lock(mu_);
    saveError_ = std::move(e);
  }
  void failClear(std::optional<std::string> e) {
    std::lock_guard<std::mutex> lock(mu_);
    clearError_ = std::move(e);
  }
  std::optional<std::string> stored() {
    std::lock_guard<std::mutex> lock(mu_);
    return stored_;
  }
  int clears() {
    std::lock_guard<std::mutex> lock(mu_);
    return clears_;
  }

 private:
  std::mutex mu_;
  passwordCheck check_ = passwordCheck::correct;
  std::optional<std::string> stored_;
  std::optional<std::string> loadError_, saveError_, clearError_;
  std::vector<std::string> checked_;
  int clears_ = 0;
};

// The real file system, with a switch that makes every save fail at the
// rename that would put it in place.
class FlakyFileSystem : public FileSystemWrapper {
 public:
  FlakyFileSystem() : FileSystemWrapper(RealFileSystem::instance()) {}
  std::atomic<bool> failSaves{false};
  Status rename(const std::string& from, const std::string& to) override {
    if (failSaves) return Error::make("disk full");
    return FileSystemWrapper::rename(from, to);
  }
};

// Collects log lines.
class LogLines {
 public:
  LogSink sink() {
    return [this](std::string_view line) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    };
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }
  // Waits up to `limit` of real time for `line` to be logged.
  bool waitFor(std::string_view line, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const std::string& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  bool contains(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline constexpr const char* kMachineId = "5C1B7E2A-0000-4000-8000-0000000000AA";
inline constexpr const char* kMachineName = "desk";

// An agent over the doubles above, with its state in a temporary
// configuration directory.
class AgentFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "agent_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("QUILLMOOR_CONFIG_DIR", dir_.c_str(), 1);
    state_.machineId = kMachineId;
    state_.machineName = kMachineName;
    state_.agentSecret = "secret";
    state_.relay = "https://relay.example";
  }
  void TearDown() override {
    agent_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    ::unsetenv("QUILLMOOR_CONFIG_DIR");
  }

  // Builds the agent from state_ (call after adjusting state_ and the
  // doubles).
  Agent& start() {
    Agent::Options options;
    options.clock = &clock_;
    options.fs = &fs_;
    options.log = logs_.sink();
    options.userName = "ada";
    options.approvalTimes = approvalTimes_;
    agent_ = std::make_unique<Agent>(state_, screen_, passwords_, options);
    return *agent_;
  }

  static phone::Phone newPhone(const std::string& id = "PHONE-A",
                               const std::string& name = "Ada's iPhone", bool withKey = true) {
    auto p = phone::Phone::create(id, name, withKey);
    if (!p) ADD_FAILURE() << p.error().message();
    return *p;
  }

  // The device record a pairing of `p` would store, for building state_
  // directly.
  PairedDevice deviceOf(const phone::Phone& p, bool withPasswordKey = true) {
    PairedDevice d;
    d.id = p.deviceId();
    d.name = p.deviceName();
    d.publicKey = p.publicKey();
    d.pairedAt = clock_.now();
    if (withPasswordKey) d.passwordKey = p.passwordPublicKey();
    return d;
  }

  PairingInvite invite() {
    PairingInvite invite;
    invite.machineId = kMachineId;
    invite.machineName = kMachineName;
    invite.platform = "linux";
    invite.relay = state_.relay;
    invite.token = agent_->auth().startPairing().token;
    invite.wantsPasswordKey = screen_.needsPassword();
    // Through the phone's reader, as scanned.
    auto read = phone::readInvite(invite.url());
    EXPECT_TRUE(read.has_value());
    return read.value_or(invite);
  }

  Agent::Answer pair(const phone::Phone& p) {
    return agent_->handle("/v1/pair", p.pairRequest(invite()).toJSON());
  }

  Agent::Answer helloAnswer(const phone::Phone& p, std::optional<std::string> pushToken = {},
                            std::optional<std::string> cardId = {}) {
    return agent_->handle("/v1/hello", p.hello(pushToken, cardId).toJSON());
  }

  HelloResponse helloFrom(const phone::Phone& p) {
    Agent::Answer a = helloAnswer(p);
    EXPECT_EQ(a.status, 200) << a.body;
    auto r = HelloResponse::fromJSON(a.body);
    EXPECT_TRUE(r.has_value()) << a.body;
    return r.value_or(HelloResponse{});
  }

  // A command built by the phone from a fresh hello.
  CommandRequest signedCommand(const phone::Phone& p, std::string_view action) {
    HelloResponse hello = helloFrom(p);
    auto request = p.command(action, hello);
    EXPECT_TRUE(request.has_value());
    return request.value_or(CommandRequest{});
  }

  Agent::Answer send(const CommandRequest& request) {
    return agent_->handle("/v1/command", request.toJSON());
  }

  Agent::Answer command(const phone::Phone& p, std::string_view action) {
    return send(signedCommand(p, action));
  }

  static CommandResponse decode(const Agent::Answer& a) {
    auto r = CommandResponse::fromJSON(a.body);
    EXPECT_TRUE(r.has_value()) << a.body;
    return r.value_or(CommandResponse{});
  }
  static std::string errorText(const Agent::Answer& a) {
    auto r = ErrorResponse::fromJSON(a.body);
    EXPECT_TRUE(r.has_value()) << a.body;
    return r.value_or(ErrorResponse{}).error;
  }

  // The state as saved on disk.
  State savedState() {
    auto s = loadState();
    EXPECT_TRUE(s.has_value());
    return s.value_or(State{});
  }

  std::string dir_;
  State state_;
  FakeClock clock_;
  TestScreen screen_;
  TestPasswords passwords_;
  FlakyFileSystem fs_;
  LogLines logs_;
  // Real-time limits of approval conversations; tests may shorten them.
  ApprovalTimes approvalTimes_;
  std::unique_ptr<Agent> agent_;
};

// An agent serving its control socket on a thread, and clients for it.
class ControlFixture : public AgentFixture {
 public:
  void TearDown() override {
    (void)stopServer();
    AgentFixture::TearDown();
  }

  // Starts the agent (Start) and its control socket; returns once the
  // socket accepts.
  void serve() {
    if (!agent_) start();
    server_ = std::jthread([this](std::stop_token stop) { served_ = serveControl(*agent_, stop); });
    for (int i = 0; i < 500; ++i) {
      if (auto c = connect(); c.has_value()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the control socket never accepted";
  }
  // Stops the server and returns what serveControl returned.
  Status stopServer() {
    if (server_.joinable()) {
      server_.request_stop();
      server_.join();
    }
    return served_;
  }

  // A raw client connection to the control socket.
  static Result<UniqueFd> connect() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = controlSocketPath();
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return Error::make("connect: " + std::string(std::strerror(errno)));
    }
    return fd;
  }
  static std::unique_ptr<ControlConnection> client() {
    auto fd = connect();
    EXPECT_TRUE(fd.has_value()) << fd.error().message();
    auto c = std::make_unique<ControlConnection>(fd ? std::move(*fd) : UniqueFd());
    c->setDeadline(std::chrono::seconds(10));
    return c;
  }
  // Sends one request line and returns the raw answer line, its line feed
  // included, byte for byte as the agent wrote it.
  static std::string rawCall(std::string_view requestJSON) {
    auto c = client();
    EXPECT_TRUE(c->writeLine(requestJSON));
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!line.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c->fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(c->fd(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      line.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_TRUE(line.ends_with('\n')) << line;
    return line;
  }

  std::jthread server_;
  Status served_;
};

}  // namespace qm::fixtures
