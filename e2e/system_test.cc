// The relay, the agent and the phone simulator as processes on loopback:
// pairing through the agent's invite, hello and the commands, refusals,
// restarts on either side, and the sealed-password unlock with a real
// keyring and a real user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppCore/phone.h"
#include "AppCore/relay_client.h"
#include "core/crypto.h"
#include "e2e/harness.h"
#include "linux/agent/control.h"

namespace qm::e2e {
namespace {

// Fixture that gives each test its own directory, relay, agent and phone simulator. Only the relay
// is running when a test body begins; the body starts the agent itself, usually through
// startAndPair(), so a test can still replace or configure agent_ first. The processes talk over
// the relay's URL and keep their state under dir_, which is what lets the restart tests stop one
// side and bring it back with its data.
class SystemTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
    // rely on a started relay and a constructed agent_.
    if (buildDir().empty()) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
    ASSERT_TRUE(relay_.start());
    // Must follow relay_.start(), because the agent is given the relay's URL when it is built.
    // This only constructs the agent and does not launch it.
    agent_.emplace(dir_ / "agent", relay_.url());
  }

  // Starts the agent and pairs the phone with it.
  void startAndPair() {
    Status started = agent_->start();
    // A failed ASSERT returns from this helper only, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on without a pairing.
    ASSERT_TRUE(started) << started.error().message();
    Result<std::string> invite = agent_->invite();
    ASSERT_TRUE(invite) << invite.error().message();
    Ran paired = phone_.run({"pair", *invite});
    ASSERT_EQ(paired.status, 0) << paired.output;
    ASSERT_NE(paired.output.find("Paired with "), std::string::npos) << paired.output;
  }

  // Keep this first: relay_ and phone_ take paths from it while they are constructed, and members
  // are destroyed in reverse order, so the directory object outlives everything that uses it.
  TempDir dir_;
  Relay relay_{dir_.path()};
  // Optional because the relay's URL is not known until SetUp has started the relay. It also lets
  // a test emplace an agent with another directory and environment.
  std::optional<Agent> agent_;
  Phone phone_{dir_ / "phone"};
};

TEST_F(SystemTest, PairsThenLocksUnlocksAndChangesTheWait) {
  ASSERT_NO_FATAL_FAILURE(startAndPair());
  struct Step {
    std::vector<std::string> args;
    std::string want;
  };
  // The steps run in order against one agent and build on each other: the second hello expects
  // "locked" only because lock ran just before it, and the 300 set here is looked for in
  // agent.json further down.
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
    Ran r = phone_.run(step.args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("refused: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(step.want), std::string::npos) << r.output;
  }
  // 120 is a number but not one of the offered waits, so the command must fail and list the
  // choices. The output is compared whole, so a change to the list or wording has to be made here
  // too.
  Ran odd = phone_.run({"set-wait", "120"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.output,
            "quillmoor-phone: Choose one of the offered waits. The offered waits: 30, 60, 300, 900 "
            "or 86400 seconds (86400 waits until answered).\n");
  // Checked after the rejected 120, so this shows both that 300 was written to disk and that the
  // failed command did not replace it.
  EXPECT_NE(readFile(agent_->configDir() + "/agent.json").find("\"approvalWait\": 300"),
            std::string::npos);

  // The agent's own report shows the phone and the new wait.
  Ran status = agent_->command({"status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("quillmoor-phone on "), std::string::npos) << status.output;
  // The same report as above, but read from the control socket as a structure, so the device count
  // and relay state can be compared exactly instead of searched for in text.
  Result<ControlResponse> info = agent_->control("status");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->status);
  ASSERT_EQ(info->status->devices.size(), 1u) << info->toJSON();
  EXPECT_EQ(info->status->relayStatus, "connected") << info->toJSON();
}

// `quillmoor-agent pair` as a person runs it: the link it prints pairs the
// phone through the relay, and it names the phone once it has paired.
TEST_F(SystemTest, PairCommandPairsThePhoneThatUsesItsLink) {
  Status started = agent_->start();
  ASSERT_TRUE(started) << started.error().message();
  Result<Process> pair = Process::start(Spawn{agentProgram(), {"pair"}, agent_->env()});
  ASSERT_TRUE(pair);
  // The command keeps running while it waits for a phone, so the test waits for this prompt
  // instead of for the exit before it reads the link.
  ASSERT_TRUE(pair->waitFor(". Press Ctrl-C to cancel.\n")) << pair->output();
  const std::string shown = pair->output();
  // The leading newline in the pattern requires the link to start a line of its own.
  size_t at = shown.find("\nquillmoor://pair?d=");
  ASSERT_NE(at, std::string::npos) << shown;
  // Takes the text between two newlines, without either. With newlines at 10 and 50 this is
  // substr(11, 39), since 50 - 10 - 1 is 39.
  std::string link = shown.substr(at + 1, shown.find('\n', at + 1) - at - 1);

  Ran paired = phone_.run({"pair", link});
  ASSERT_EQ(paired.status, 0) << paired.output;
  // The pairing must end the command by itself with status 0; nothing here signals it to stop.
  EXPECT_EQ(pair->wait(), 0) << pair->output();
  EXPECT_NE(pair->output().find("\nPaired quillmoor-phone on "), std::string::npos)
      << pair->output();
  EXPECT_TRUE(pair->output().ends_with("Unlock this computer from the Quillmoor app.\n"))
      << pair->output();
  // The link is used up.
  Phone second{dir_ / "second"};
  // A fresh directory gives this simulator no earlier pairing, so the failure comes from using the
  // link a second time.
  Ran again = second.run({"pair", link});
  EXPECT_EQ(again.status, 1) << again.output;
}

TEST_F(SystemTest, RefusesAPhoneItDoesNotKnow) {
  ASSERT_NO_FATAL_FAILURE(startAndPair());
  // A second simulator that knows the computer's address but never paired.
  Phone stranger{dir_ / "stranger"};
  // This fails for lack of a pairing, but it has to run before the copy, because copy_file needs
  // the stranger's directory to exist.
  ASSERT_EQ(stranger.run({"approvals"}).status, 1);  // makes its keys
  // Only the pairing file is copied. The stranger keeps its own keys, so it reaches the right
  // computer as a phone the agent has not paired with.
  std::filesystem::copy_file(phone_.dir() + "/pairing.json", stranger.dir() + "/pairing.json");
  Ran r = stranger.run({"hello"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("quillmoor-phone: "), std::string::npos) << r.output;
  // The paired phone still works.
  EXPECT_EQ(phone_.run({"hello"}).status, 0);
}

TEST_F(SystemTest, RefusesAReplayedCommand) {
  Status started = agent_->start();
  ASSERT_TRUE(started) << started.error().message();
  Result<std::string> link = agent_->invite();
  ASSERT_TRUE(link) << link.error().message();
  Result<PairingInvite> invite = phone::readInvite(*link);
  ASSERT_TRUE(invite) << invite.error().message();
  // The phone library is used directly here so that the test holds the CommandRequest itself and
  // can send the identical one twice.
  Result<phone::Phone> p = phone::Phone::create("replay-phone", "Replay phone", false);
  ASSERT_TRUE(p);
  phone::RelayClient client(*invite);
  ASSERT_TRUE(client.pair(*invite, p->deviceId(), p->deviceName(), p->publicKey(), std::nullopt));

  // A command is built from a hello response, so hello has to come first.
  Result<HelloResponse> hello = client.hello(p->deviceId(), std::nullopt, std::nullopt);
  ASSERT_TRUE(hello) << hello.error().message();
  Result<CommandRequest> lock = p->command("lock", *hello);
  ASSERT_TRUE(lock) << lock.error().message();
  Result<CommandResponse> first = client.send(*lock, client.commandTimeout);
  ASSERT_TRUE(first) << first.error().message();
  // The first send must be accepted; otherwise the failure of the second would say nothing about
  // replay.
  EXPECT_TRUE(first->ok) << first->message;

  // The same request again, as someone who recorded it would send it.
  Result<CommandResponse> again = client.send(*lock, client.commandTimeout);
  ASSERT_FALSE(again);
  std::optional<phone::ClientError> e = phone::ClientError::from(again.error());
  ASSERT_TRUE(e) << again.error().message();
  // Requiring a server error with a status of 400 or more tells a refusal apart from a connection
  // that merely failed.
  EXPECT_EQ(e->kind, phone::ClientError::Case::kServer) << e->message;
  EXPECT_GE(e->status, 400) << e->message;
}

TEST_F(SystemTest, SurvivesARelayRestart) {
  ASSERT_NO_FATAL_FAILURE(startAndPair());
  // A status of 0 also checks that the relay shuts down in an orderly way when asked to.
  ASSERT_EQ(relay_.stop(), 0) << relay_.process().output();
  Ran away = phone_.run({"hello"});
  EXPECT_EQ(away.status, 1) << away.output;
  EXPECT_NE(away.output.find("Can't reach the Quillmoor relay."), std::string::npos) << away.output;

  // The output so far can already hold "Connected to " from the first connection. Waiting from
  // this offset ignores that line, and taking it before the restart means a quick reconnect is not
  // missed.
  size_t before = agent_->process().output().size();
  // The agent got its URL once, in SetUp, so the relay has to come back at the same address for
  // the agent to find it.
  ASSERT_TRUE(relay_.start());
  // The registration is still there and the agent finds the relay again.
  ASSERT_TRUE(agent_->process().waitFor("Connected to ", 30s, before))
      << agent_->process().output();
  Ran back = phone_.run({"lock"});
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(back.output.find("refused: "), std::string::npos) << back.output;
}

// Help and unknown commands are answered before the simulator makes its
// keys; a refused command fails.
TEST_F(SystemTest, PhoneCommandLine) {
  for (const char* help : {"--help", "-h", "help"}) {
    SCOPED_TRACE(help);
    Ran r = phone_.run({help});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(r.output.rfind("usage: quillmoor-phone ", 0), 0u) << r.output;
  }
  Ran unknown = phone_.run({"unlokc"});
  // An unknown command exits with 2, while a known command that fails, such as the set-wait below,
  // exits with 1.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.output.rfind("quillmoor-phone: unknown command \"unlokc\"\n", 0), 0u)
      << unknown.output;
  // Has to stay ahead of startAndPair(), since pairing stores files in this directory.
  EXPECT_FALSE(std::filesystem::exists(phone_.dir()));

  ASSERT_NO_FATAL_FAILURE(startAndPair());
  Ran odd = phone_.run({"set-wait", "soon"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_NE(odd.output.find("30, 60, 300, 900 or 86400 seconds"), std::string::npos) << odd.output;
}

TEST_F(SystemTest, SurvivesAnAgentRestart) {
  ASSERT_NO_FATAL_FAILURE(startAndPair());
  ASSERT_EQ(agent_->stop(), 0) << agent_->process().output();
  Ran away = phone_.run({"hello"});
  // The relay is still up here, so this covers a computer that is away, not a relay that cannot be
  // reached.
  EXPECT_EQ(away.status, 1) << away.output;
  // The same Agent object starts again with the same configuration directory, and no new invite is
  // made, so the unlock below depends on what was saved there.
  ASSERT_TRUE(agent_->start());
  // The pairing was kept.
  Ran back = phone_.run({"unlock"});
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(back.output.find("refused: "), std::string::npos) << back.output;
}

TEST_F(SystemTest, RefusesAnAgentWithTheWrongSecret) {
  ASSERT_NO_FATAL_FAILURE(startAndPair());
  // The real agent must be gone, or it could answer the hello at the end in the impostor's place.
  ASSERT_EQ(agent_->stop(), 0);
  // Another computer claiming the same id with a secret of its own.
  std::string state = readFile(agent_->configDir() + "/agent.json");
  size_t at = state.find("\"agentSecret\": \"");
  ASSERT_NE(at, std::string::npos) << state;
  // The pattern is 16 characters long, counting its quotes, colon and space, so this moves to the
  // first character of the secret.
  at += 16;
  // Changes one character whatever it was: "Qx" becomes "Ax" and "Ax" becomes "Bx". The length
  // stays the same, so the file differs from the real one only in the secret's value.
  state[at] = state[at] == 'A' ? 'B' : 'A';
  std::filesystem::create_directory(dir_ / "impostor", dir_.path());
  std::filesystem::permissions(dir_ / "impostor", std::filesystem::perms::owner_all);
  {
    // The inner block closes the stream, so the file is completely written before the impostor
    // starts and reads it.
    std::ofstream out(dir_ / "impostor/agent.json");
    out << state;
  }
  std::filesystem::permissions(
      dir_ / "impostor/agent.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Agent impostor{dir_ / "impostor", relay_.url()};
  ASSERT_TRUE(impostor.launch());
  EXPECT_TRUE(impostor.process().waitFor("Relay connection lost: ", 30s))
      << impostor.process().output();
  // 401 is HTTP's status for failed authentication, which ties the lost connection to the secret
  // and not to a network fault.
  EXPECT_NE(impostor.process().output().find("401"), std::string::npos)
      << impostor.process().output();
  EXPECT_EQ(impostor.process().output().find("Connected to "), std::string::npos)
      << impostor.process().output();
  EXPECT_EQ(impostor.stop(), 0);
  Ran r = phone_.run({"hello"});
  // With the real agent stopped and the impostor turned away, nobody may answer for this computer.
  EXPECT_EQ(r.status, 1) << r.output;
}

// A lock screen that needs the login password, a real user whose password
// unix_chkpwd checks, and a real keyring: the password is saved once, sealed
// to the phone, and opened again with the key the phone sends to unlock.
TEST_F(SystemTest, UnlocksWithThePasswordSealedToThePhone) {
  if (geteuid() != 0) GTEST_SKIP() << "making a test user needs root";
  const std::string password = "Sealed horse 9!";
  Result<TestUser> user = TestUser::create(dir_ / "home", password);
  ASSERT_TRUE(user) << user.error().message();
  Result<SessionKeyring> keyring = SessionKeyring::start(user->home(), user->uid(), user->gid());
  ASSERT_TRUE(keyring) << keyring.error().message();
  std::vector<std::string> env = keyring->env();
  env.push_back("QUILLMOOR_SCREEN=fake-password");
  env.push_back("HOME=" + user->home());
  env.push_back("USER=" + user->name());
  // Replaces the agent from SetUp, which has not been started yet. The environment must be
  // complete by now, because it is handed over here.
  agent_.emplace(user->home() + "/.config/quillmoor", relay_.url(), env);
  // Has to come before startAndPair(), which launches the process that is to run as this user.
  agent_->runAs(user->uid(), user->gid());
  ASSERT_NO_FATAL_FAILURE(startAndPair());

  // Without a saved password the computer can lock but not unlock.
  Ran lock = phone_.run({"lock"});
  EXPECT_EQ(lock.status, 0) << lock.output;
  Ran early = phone_.run({"unlock"});
  EXPECT_EQ(early.status, 1) << early.output;
  EXPECT_NE(early.output.find("No password saved on "), std::string::npos) << early.output;

  // Tried before the right password, so that a wrong one is shown to be turned down while nothing
  // is saved yet.
  Ran wrong = agent_->command({"set-password", "--stdin"}, "not the password\n");
  EXPECT_NE(wrong.status, 0) << wrong.output;
  Ran set = agent_->command({"set-password", "--stdin"}, password + "\n");
  ASSERT_EQ(set.status, 0) << set.output << agent_->process().output();

  // The same command failed above, and the successful set-password is what changed in between.
  Ran unlock = phone_.run({"unlock"});
  EXPECT_EQ(unlock.status, 0) << unlock.output;
  EXPECT_EQ(unlock.output.find("refused: "), std::string::npos)
      << unlock.output << agent_->process().output();
  Ran hello = phone_.run({"hello"});
  EXPECT_NE(hello.output.find(": unlocked, "), std::string::npos) << hello.output;
  // The password never reaches a log.
  EXPECT_EQ(agent_->process().output().find(password), std::string::npos);
  EXPECT_EQ(relay_.process().output().find(password), std::string::npos);
  // The user and keyring are locals and are destroyed before the fixture's agent_, so the agent is
  // stopped while both still exist.
  agent_->stop();
}

// The checker's side of one approval, spoken on the agent's control socket.
class ApprovalRequest {
 public:
  // Connects, sends the approval as one line of JSON, and returns the object that owns the open
  // connection. The caller then reads the answers with next(), first the waiting notice and later
  // the decision, and finishes with reply().
  static Result<ApprovalRequest> send(const std::string& socketPath, const Approval& approval) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy() adds no terminator. Leaving out the last byte keeps the zero that addr{} put there.
    socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return Error::make("couldn't connect to " + socketPath);
    }
    ApprovalRequest r(std::move(fd));
    // Set before the first write, so that an agent that stays silent makes the test fail instead
    // of hang.
    r.conn_->setDeadline(std::chrono::seconds(30));
    if (Status s = r.conn_->writeLine(ControlRequest{"approval", "", approval}.toJSON()); !s)
      return s.error();
    return r;
  }
  Result<CheckerMessage> next() { return conn_->read<CheckerMessage>(); }
  Status reply(const CheckerMessage& m) { return conn_->writeLine(m.toJSON()); }

 private:
  explicit ApprovalRequest(UniqueFd fd)
      : conn_(std::make_unique<ControlConnection>(std::move(fd))) {}
  // Held by pointer so that an ApprovalRequest can be moved into the Result that send() returns.
  std::unique_ptr<ControlConnection> conn_;
};

TEST_F(SystemTest, WatchAnswersApprovalsAndPushesReachTheRelay) {
  ASSERT_NO_FATAL_FAILURE(startAndPair());
  // A run of one letter is easy to recognise, so finding "cccc" in the relay's output shows that
  // this token arrived.
  const std::string token(64, 'c');
  // The token goes along with hello before any approval exists, so the agent has it when there is
  // something to push.
  Ran hello = phone_.run({"--push-token", token, "hello"});
  ASSERT_EQ(hello.status, 0) << hello.output;

  Result<ApprovalRequest> request = ApprovalRequest::send(
      agent_->socketPath(), Approval{"approval-1", "sudo true", "as root", "nonce-1", 30});
  ASSERT_TRUE(request) << request.error().message();
  Result<CheckerMessage> waiting = request->next();
  ASSERT_TRUE(waiting) << waiting.error().message();
  // The agent first reports that the approval is waiting; the decision is a separate, later
  // message on the same connection.
  ASSERT_TRUE(waiting->waiting) << waiting->toJSON();
  // The phone's token was kept and the relay handed the push to its sink.
  EXPECT_TRUE(relay_.process().waitFor("event=push_notify ", 10s)) << relay_.process().output();
  EXPECT_NE(relay_.process().output().find("cccc"), std::string::npos) << relay_.process().output();

  // A phone that shows the lock-screen card learns of approvals there.
  Spawn spawn{phoneProgram(),
              {"--dir", phone_.dir(), "--card-secret", "card secret", "watch", "1"},
              {"PATH=/usr/bin:/bin", "HOME=" + phone_.dir()}};
  // Started as a separate process instead of through phone_.run(), because the test must answer
  // its prompt while it runs. It uses phone_'s directory and so acts as the phone already paired.
  Result<Process> watch = Process::start(spawn);
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->waitFor("Approve \"sudo true\" (as root)? [y/N] ")) << watch->output();
  watch->write("y\n");
  watch->closeInput();

  Result<CheckerMessage> decision = request->next();
  ASSERT_TRUE(decision) << decision.error().message();
  EXPECT_EQ(decision->decision, "approve") << decision->toJSON();
  EXPECT_FALSE(decision->signature.empty());
  // The checker's acceptance completes the exchange, so it is sent before the test waits for the
  // simulator to exit.
  ASSERT_TRUE(request->reply(CheckerMessage{.accepted = true}));
  EXPECT_EQ(watch->wait(), 0) << watch->output();
  EXPECT_TRUE(relay_.process().waitFor("event=push_card ", 10s)) << relay_.process().output();
  // The expected id is derived from the same secret the simulator was given, and its first 8
  // characters are looked for in the relay's output.
  EXPECT_NE(relay_.process().output().find("cards=" + phone::cardIdOf("card secret").substr(0, 8)),
            std::string::npos)
      << relay_.process().output();
  EXPECT_EQ(watch->output().find("refused: "), std::string::npos) << watch->output();
}

}  // namespace
}  // namespace qm::e2e
