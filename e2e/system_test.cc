// The relay, the agent and the phone simulator as processes on loopback:
// pairing through the agent's invite, hello and the commands, refusals,
// restarts on either side, and the sealed-password unlock with a real
// keyring and a real user.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppCore/phone.h"
#include "AppCore/relay_client.h"
#include "e2e/harness.h"
#include "linux/core/crypto.h"

namespace qm::e2e {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SystemTest : public testing::Test {
 protected:
  void SetUp() override {
    if (BuildDir().empty()) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
    ASSERT_TRUE(relay_.Start());
    agent_.emplace(dir_ / "agent", relay_.url());
  }

  // Starts the agent and pairs the phone with it.
  void StartAndPair() {
    Status started = agent_->Start();
    ASSERT_TRUE(started) << started.error().message();
    Result<std::string> invite = agent_->Invite();
    ASSERT_TRUE(invite) << invite.error().message();
    Ran paired = phone_.Run({"pair", *invite});
    ASSERT_EQ(paired.status, 0) << paired.output;
    ASSERT_NE(paired.output.find("Paired with "), std::string::npos) << paired.output;
  }

  TempDir dir_;
  Relay relay_{dir_.path()};
  std::optional<Agent> agent_;
  Phone phone_{dir_ / "phone"};
};

TEST_F(SystemTest, PairsThenLocksUnlocksAndChangesTheWait) {
  ASSERT_NO_FATAL_FAILURE(StartAndPair());
  struct Step {
    std::vector<std::string> args;
    std::string want;
  };
  const Step steps[] = {
      {{"hello"}, ": unlocked, 0 waiting approval(s)\n"},
      {{"lock"}, "Locked"},
      {{"hello"}, ": locked, 0 waiting approval(s)\n"},
      {{"unlock"}, "Unlocked"},
      {{"hello"}, ": unlocked, 0 waiting approval(s)\n"},
      {{"status"}, ""},
      {{"set-wait", "300"}, ""},
      {{"approvals"}, "No approvals waiting.\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0]);
    Ran r = phone_.Run(step.args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("refused: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(step.want), std::string::npos) << r.output;
  }
  Ran odd = phone_.Run({"set-wait", "120"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.output, "quillmoor-phone: Choose one of the offered waits.\n");
  EXPECT_NE(ReadFile(agent_->configDir() + "/agent.json").find("\"approvalWait\": 300"), std::string::npos);

  // The agent's own report shows the phone and the new wait.
  Ran status = agent_->Command({"status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("quillmoor-phone on "), std::string::npos) << status.output;
  Result<ControlResponse> info = agent_->Control("status");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->status);
  ASSERT_EQ(info->status->devices.size(), 1u) << info->ToJSON();
  EXPECT_EQ(info->status->relayStatus, "connected") << info->ToJSON();
}

TEST_F(SystemTest, RefusesAPhoneItDoesNotKnow) {
  ASSERT_NO_FATAL_FAILURE(StartAndPair());
  // A second simulator that knows the computer's address but never paired.
  Phone stranger{dir_ / "stranger"};
  ASSERT_EQ(stranger.Run({"approvals"}).status, 1);  // makes its keys
  std::filesystem::copy_file(phone_.dir() + "/pairing.json", stranger.dir() + "/pairing.json");
  Ran r = stranger.Run({"hello"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("quillmoor-phone: "), std::string::npos) << r.output;
  // The paired phone still works.
  EXPECT_EQ(phone_.Run({"hello"}).status, 0);
}

TEST_F(SystemTest, RefusesAReplayedCommand) {
  Status started = agent_->Start();
  ASSERT_TRUE(started) << started.error().message();
  Result<std::string> link = agent_->Invite();
  ASSERT_TRUE(link) << link.error().message();
  Result<PairingInvite> invite = phone::readInvite(*link);
  ASSERT_TRUE(invite) << invite.error().message();
  Result<phone::Phone> p = phone::Phone::Create("replay-phone", "Replay phone", false);
  ASSERT_TRUE(p);
  phone::RelayClient client(*invite);
  ASSERT_TRUE(client.pair(*invite, p->deviceId(), p->deviceName(), p->publicKey(), std::nullopt));

  Result<HelloResponse> hello = client.hello(p->deviceId(), std::nullopt, std::nullopt);
  ASSERT_TRUE(hello) << hello.error().message();
  Result<CommandRequest> lock = p->command("lock", *hello);
  ASSERT_TRUE(lock) << lock.error().message();
  Result<CommandResponse> first = client.send(*lock, client.commandTimeout);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->ok) << first->message;

  // The same request again, as someone who recorded it would send it.
  Result<CommandResponse> again = client.send(*lock, client.commandTimeout);
  ASSERT_FALSE(again);
  std::optional<phone::ClientError> e = phone::ClientError::From(again.error());
  ASSERT_TRUE(e) << again.error().message();
  EXPECT_EQ(e->kind, phone::ClientError::Case::kServer) << e->message;
  EXPECT_GE(e->status, 400) << e->message;
}

TEST_F(SystemTest, SurvivesARelayRestart) {
  ASSERT_NO_FATAL_FAILURE(StartAndPair());
  ASSERT_EQ(relay_.Stop(), 0) << relay_.process().output();
  Ran away = phone_.Run({"hello"});
  EXPECT_EQ(away.status, 1) << away.output;
  EXPECT_NE(away.output.find("Can't reach the Quillmoor relay."), std::string::npos) << away.output;

  size_t before = agent_->process().output().size();
  ASSERT_TRUE(relay_.Start());
  // The registration is still there and the agent finds the relay again.
  ASSERT_TRUE(agent_->process().WaitFor("Connected to ", 30s, before)) << agent_->process().output();
  Ran back = phone_.Run({"lock"});
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(back.output.find("refused: "), std::string::npos) << back.output;
}

TEST_F(SystemTest, SurvivesAnAgentRestart) {
  ASSERT_NO_FATAL_FAILURE(StartAndPair());
  ASSERT_EQ(agent_->Stop(), 0) << agent_->process().output();
  Ran away = phone_.Run({"hello"});
  EXPECT_EQ(away.status, 1) << away.output;
  ASSERT_TRUE(agent_->Start());
  // The pairing was kept.
  Ran back = phone_.Run({"unlock"});
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(back.output.find("refused: "), std::string::npos) << back.output;
}

TEST_F(SystemTest, RefusesAnAgentWithTheWrongSecret) {
  ASSERT_NO_FATAL_FAILURE(StartAndPair());
  ASSERT_EQ(agent_->Stop(), 0);
  // Another computer claiming the same id with a secret of its own.
  std::string state = ReadFile(agent_->configDir() + "/agent.json");
  size_t at = state.find("\"agentSecret\": \"");
  ASSERT_NE(at, std::string::npos) << state;
  at += 16;
  state[at] = state[at] == 'A' ? 'B' : 'A';
  std::filesystem::create_directory(dir_ / "impostor", dir_.path());
  std::filesystem::permissions(dir_ / "impostor", std::filesystem::perms::owner_all);
  {
    std::ofstream out(dir_ / "impostor/agent.json");
    out << state;
  }
  std::filesystem::permissions(dir_ / "impostor/agent.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Agent impostor{dir_ / "impostor", relay_.url()};
  ASSERT_TRUE(impostor.Launch());
  EXPECT_TRUE(impostor.process().WaitFor("Relay connection lost: ", 30s)) << impostor.process().output();
  EXPECT_NE(impostor.process().output().find("401"), std::string::npos) << impostor.process().output();
  EXPECT_EQ(impostor.process().output().find("Connected to "), std::string::npos)
      << impostor.process().output();
  EXPECT_EQ(impostor.Stop(), 0);
  Ran r = phone_.Run({"hello"});
  EXPECT_EQ(r.status, 1) << r.output;
}

}  // namespace
}  // namespace qm::e2e
