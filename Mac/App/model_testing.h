// A simulated Mac on virtual time for the core's tests: every platform
// object, a model built on them on demand, and a phone that speaks to it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppCore/phone.h"
#include "Mac/App/app_model.h"
#include "Mac/Sim/fake_websockets.h"
#include "Mac/Sim/loops.h"
#include "Mac/Sim/sim_accessibility.h"
#include "Mac/Sim/sim_platform.h"
#include "core/json.h"

namespace qm::mac::testing {

inline constexpr char kAccountPassword[] =
    "c\xc3\xa4t pa\xcc\x88ss \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";

// The control socket's system calls on a script: a test "connects" a
// client whose bytes arrive in the given chunks, followed by the end of
// input. The reader thread runs at once, on the test's thread, so that its
// lines are queued before the connection's handler starts. Every call is
// recorded in order ("socket 3", "bind 3 <path>", "write 4", "shutdown 4",
// "close 4" ...), and what was written to each descriptor is kept.
class ScriptedUnixSockets : public UnixSockets {
 public:
  Status createDirectories(const std::string& path) override {
    calls.push_back("mkdir " + path);
    return directoryError ? Status(Error::make(*directoryError)) : ok();
  }
  void removeFile(const std::string& path) override { calls.push_back("unlink " + path); }
  int openSocket() override {
    if (socketError != 0) return -socketError;
    int fd = next_++;
    calls.push_back("socket " + std::to_string(fd));
    return fd;
  }
  int bindAndListen(int fd, const std::string& path, int backlog) override {
    calls.push_back("bind " + std::to_string(fd) + " " + path + " " + std::to_string(backlog));
    return bindError;
  }
  void acceptEach(int, std::function<void(int)> accepted) override {
    accepted_ = std::move(accepted);
  }
  void stopAccepting(int listener) override {
    calls.push_back("stop " + std::to_string(listener));
    accepted_ = nullptr;
  }
  void startThread(std::function<void()> body) override { body(); }
  long read(int fd, char* buffer, size_t size) override {
    auto& chunks = reads_[fd];
    if (chunks.empty()) return 0;
    std::string& chunk = chunks.front();
    size_t n = std::min(size, chunk.size());
    std::copy_n(chunk.data(), n, buffer);
    chunk.erase(0, n);
    if (chunk.empty()) chunks.erase(chunks.begin());
    return static_cast<long>(n);
  }
  long write(int fd, const char* data, size_t size) override {
    calls.push_back("write " + std::to_string(fd));
    written[fd].append(data, size);
    return static_cast<long>(size);
  }
  void shutdownBoth(int fd) override { calls.push_back("shutdown " + std::to_string(fd)); }
  void close(int fd) override { calls.push_back("close " + std::to_string(fd)); }
  std::string describe(int error) const override { return "error " + std::to_string(error); }

  // A client that sends `chunks` and then stops sending; its descriptor.
  // REQUIRES: the socket listens.
  int connect(std::vector<std::string> chunks) {
    int fd = next_++;
    reads_[fd] = std::move(chunks);
    accepted_(fd);
    return fd;
  }
  // The calls that name `fd`, in order, without it ("write", "close" ...).
  std::vector<std::string> callsOn(int fd) const {
    std::vector<std::string> out;
    const std::string suffix = " " + std::to_string(fd);
    for (const std::string& c : calls) {
      if (c.size() > suffix.size() && c.ends_with(suffix)) {
        out.push_back(c.substr(0, c.size() - suffix.size()));
      }
    }
    return out;
  }

  std::vector<std::string> calls;
  std::map<int, std::string> written;
  std::optional<std::string> directoryError;
  int socketError = 0;
  int bindError = 0;

 private:
  int next_ = 3;
  std::function<void(int)> accepted_;
  std::map<int, std::vector<std::string>> reads_;
};

class SimMac : public ::testing::Test {
 protected:
  VirtualLoop loop_;
  SimDefaults defaults_;
  SimKeychain keychain_;
  SimAccount account_{"ada", kAccountPassword};
  SimSystem system_;
  SimScreen screen_{loop_, account_};
  SimPower power_;
  SimLoginItem loginItem_;
  FakeWebSockets sockets_;
  ScriptedUnixSockets unixSockets_;
  SimAccessibility accessibility_{[this] { return account_.password(); }};
  Platform platform_{loop_,   defaults_, keychain_,  account_, system_,      screen_,
                     screen_, power_,    loginItem_, sockets_, unixSockets_, accessibility_};
  std::unique_ptr<AppModel> model_;

  AppModel& model() {
    if (!model_) model_ = std::make_unique<AppModel>(platform_);
    return *model_;
  }
  // A model that has started and whose relay connection is open.
  AppModel& connected() {
    AppModel& m = model();
    m.start();
    loop_.runUntilIdle();
    sockets_.last().open();
    loop_.runUntilIdle();
    return m;
  }

  // Runs a task of the model to its end on virtual time.
  template <typename T>
  T run(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(loop_.executor(), std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    EXPECT_TRUE(loop_.runUntil([&] { return out.has_value(); })) << "the task never ended";
    return std::move(*out);
  }
  void run(Task<void> task) {
    bool done = false;
    asio::co_spawn(loop_.executor(), std::move(task), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    EXPECT_TRUE(loop_.runUntil([&] { return done; })) << "the task never ended";
  }

  // The saved password item as it is stored.
  std::optional<Contents> stored() {
    ItemStore items(keychain_, system_);
    return loadContents(items);
  }
  void storePassword(const std::string& password,
                     std::optional<std::vector<TrustedDevice>> trusted) {
    ItemStore items(keychain_, system_);
    if (trusted) {
      ASSERT_TRUE(saveContents(items, password, *trusted));
    } else {
      ASSERT_TRUE(items.writeItem(password, kPasswordItem, "old"));
    }
  }

  // A phone paired through the model's own pairing, as an iPhone does.
  phone::Phone pairPhone(const std::string& id, const std::string& name) {
    auto phone = *phone::Phone::create(id, name, /*withPasswordKey=*/false);
    model().startPairing();
    PairRequest request = phone.pairRequest(*model().invite());
    auto answer = run(model().handleRequest("/v1/pair", request.toJSON()));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return phone;
  }
  HelloResponse hello(const phone::Phone& phone) {
    auto answer = run(model().handleRequest("/v1/hello", phone.hello().toJSON()));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return *HelloResponse::fromJSON(answer.body);
  }
  AppModel::Answer command(const phone::Phone& phone, std::string_view action) {
    HelloResponse h = hello(phone);
    CommandRequest request = *phone.command(action, h);
    return run(model().handleRequest("/v1/command", request.toJSON()));
  }
  bool logged(const std::string& line) {
    for (const LogEntry& e : model().log()) {
      if (e.text == line) return true;
    }
    return false;
  }
  std::string lastLog() { return model().log().empty() ? "" : model().log().front().text; }
};

}  // namespace qm::mac::testing
