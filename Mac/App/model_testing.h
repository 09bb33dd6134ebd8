// A simulated Mac on virtual time for the core's tests: every platform
// object, a model built on them on demand, and a phone that speaks to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "AppCore/phone.h"
#include "Mac/App/app_model.h"
#include "Mac/Sim/fake_websockets.h"
#include "Mac/Sim/loops.h"
#include "Mac/Sim/sim_platform.h"
#include "core/json.h"

namespace qm::mac::testing {

inline constexpr char kAccountPassword[] =
    "c\xc3\xa4t pa\xcc\x88ss \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";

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
  Platform platform_{loop_,   defaults_, keychain_, account_,   system_,
                     screen_, screen_,   power_,    loginItem_, sockets_};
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
  std::string lastLog() { return model().log().empty() ? "" : model().log().front().text; }
};

}  // namespace qm::mac::testing
