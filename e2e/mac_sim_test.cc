// The Mac app's core on the simulated Mac (quillmoor-mac-sim), the real
// relay and the phone simulator as processes on loopback: pairing from the
// Mac's invite, the saved password and the trust it needs, locking and
// unlocking with the keystrokes the lock screen received, restarts of the
// Mac and of the relay.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "base/unix_socket.h"
#include "core/json.h"
#include "e2e/harness.h"

namespace qm::e2e {
namespace {

// It holds 7 user-perceived characters but 9 code points and 17 bytes: the accent is a separate
// combining mark, and the last character is an emoji plus a skin tone. Typing by byte or code
// point would therefore give a different count. It has no quote or backslash, so the tests can
// paste it into JSON unescaped.
constexpr char kPassword[] =
    "c\xc3\xa4t e\xcc\x81 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";  // 7 characters

// Each test gets its own folder, relay, Mac and phone. The Mac is driven through its socket and
// the phone through its command line, so what one side does is checked from the other.
class MacSimTest : public testing::Test {
 protected:
  // The relay starts first because startMac() passes its URL and waits for the connection.
  void SetUp() override {
    if (buildDir().empty()) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
    ASSERT_TRUE(relay_.start());
    ASSERT_NO_FATAL_FAILURE(startMac());
  }

  // Also used to restart: the home folder stays the same, so whatever the Mac stored there is
  // found again. The account password goes back to kPassword on each start.
  void startMac() {
    Spawn spawn{macSimProgram(),
                {"--home", dir_ / "mac", "--relay", relay_.url(), "--user", "ada",
                 "--account-password", kPassword, "--computer-name", "Ada's Mac"}};
    spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "mac")};
    Result<Process> started = Process::start(spawn);
    ASSERT_TRUE(started) << started.error().message();
    mac_.emplace(std::move(*started));
    // drive() needs the socket, so this wait has to come before waitForRelay(), which polls
    // through it.
    ASSERT_TRUE(mac_->waitFor("driver socket: ")) << mac_->output();
    ASSERT_TRUE(waitForRelay("connected")) << mac_->output();
  }

  // One driver line and its answer.
  json::object drive(const std::string& line) {
    auto c = UnixConnection::connect(dir_ / "mac/driver.sock", std::chrono::seconds(5));
    // EXPECT rather than ASSERT, since ASSERT only works in functions returning void. A failure is
    // recorded and the caller gets an empty object.
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    c->setDeadline(std::chrono::seconds(20));
    EXPECT_TRUE(c->writeLine(line));
    Result<std::string> answer = c->readValue(1 << 20);
    EXPECT_TRUE(answer) << answer.error().message();
    if (!answer) return {};
    auto v = json::parse(*answer);
    EXPECT_TRUE(v && v->is_object()) << *answer;
    return v && v->is_object() ? v->get_object() : json::object{};
  }
  json::object state() { return drive(R"({"do":"state"})"); }
  // Matches by prefix, so the state may carry more text after the word. A poll that gets no valid
  // answer fails the test, even if a later one succeeds.
  bool waitForRelay(const std::string& want, Millis limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      json::object s = state();
      if (s.contains("relayState") && s.at("relayState").as_string().starts_with(want)) {
        return true;
      }
      usleep(100'000);
    }
    return false;
  }
  // Returns the output even when the exit status is wrong, so the caller's check of the text still
  // runs.
  std::string phoneSays(const std::vector<std::string>& args, int status) {
    Ran r = phone_.run(args);
    EXPECT_EQ(r.status, status) << r.output;
    return r.output;
  }

  // Declared first because the relay and the phone are built from it; it is also destroyed last,
  // after the processes using it.
  TempDir dir_;
  Relay relay_{dir_.path()};
  std::optional<Process> mac_;
  Phone phone_{dir_ / "phone"};
};

TEST_F(MacSimTest, PairsUnlocksLocksAndKeepsItsIdentity) {
  json::object invite = drive(R"({"do":"startPairing"})");
  ASSERT_TRUE(invite.contains("invite")) << json::compact(invite);
  ASSERT_TRUE(phone_.pair(std::string(invite.at("invite").as_string())));
  json::object s = state();
  ASSERT_EQ(s.at("devices").as_array().size(), 1u) << json::compact(s);
  std::string phoneId(s.at("devices").as_array()[0].as_object().at("id").as_string());
  EXPECT_NE(mac_->output().find("Paired quillmoor-phone"), std::string::npos) << mac_->output();

  EXPECT_NE(phoneSays({"hello"}, 0).find("Ada's Mac: unlocked, 0 waiting approval(s)"),
            std::string::npos);
  drive(R"({"do":"lock"})");
  EXPECT_NE(phoneSays({"unlock"}, 1).find("Save your Mac password in Quillmoor on the Mac first."),
            std::string::npos);

  // A refused password must not count as saved; the right one follows.
  json::object wrong = drive(R"({"do":"savePassword","password":"nope"})");
  EXPECT_EQ(wrong.at("error"), json::value("That isn't the login password for ada."));
  json::object saved =
      drive(std::string(R"({"do":"savePassword","password":")") + kPassword + "\"}");
  EXPECT_TRUE(saved.contains("ok")) << json::compact(saved);
  // Paired before the save: refused until the user confirms it on the Mac.
  EXPECT_NE(phoneSays({"unlock"}, 1).find("isn't confirmed on this Mac"), std::string::npos);
  drive(R"({"do":"confirm","id":")" + phoneId + "\"}");
  // Drops earlier events, so the count below covers only the unlock that comes next.
  drive(R"({"do":"clearEvents"})");
  EXPECT_NE(phoneSays({"unlock"}, 0).find("Unlocked"), std::string::npos);
  EXPECT_EQ(state().at("locked"), json::value(false));

  // One keystroke of key 49 per character, each down and up.
  int characters = 0;
  json::object events = drive(R"({"do":"events"})");
  for (const auto& e : events.at("events").as_array()) {
    const auto& o = e.as_object();
    // Counting only keyDown keeps each character to one, though it also produces a key up.
    if (o.at("type") == json::value("keyDown") && o.at("keyCode") == json::value(49)) ++characters;
  }
  EXPECT_EQ(characters, 7);

  EXPECT_NE(phoneSays({"lock"}, 0).find("Locked"), std::string::npos);
  // Changes the account's password but not the saved copy, so the next unlock has to fail.
  drive(R"({"do":"accountPassword","password":"changed elsewhere"})");
  EXPECT_NE(phoneSays({"unlock"}, 1)
                .find("The password saved in Quillmoor is out of date. Update it on your Mac."),
            std::string::npos);
  phoneSays({"set-wait", "300"}, 0);
  EXPECT_EQ(state().at("approvalWait"), json::value(300));

  // A restart keeps the identity, the pairing and the saved password.
  std::string machineId(state().at("machineId").as_string());
  mac_->signal(SIGTERM);
  EXPECT_EQ(mac_->wait(), 0) << mac_->output();
  ASSERT_NO_FATAL_FAILURE(startMac());
  s = state();
  EXPECT_EQ(s.at("machineId"), json::value(machineId));
  EXPECT_EQ(s.at("devices").as_array().size(), 1u);
  EXPECT_EQ(s.at("hasPassword"), json::value(true));
  // No new pairing was made, so status 0 shows that the restarted Mac still accepts this phone.
  phoneSays({"hello"}, 0);
}

TEST_F(MacSimTest, ComesBackAfterTheRelayRestarts) {
  ASSERT_EQ(relay_.stop(), 0) << relay_.process().output();
  // Seeing "offline" first matters: otherwise the last wait could pass on the state from before
  // the stop.
  ASSERT_TRUE(waitForRelay("offline")) << mac_->output();
  ASSERT_TRUE(relay_.start());
  // Back on the retry schedule: within its 1, 2, 5, 10 and 30 s.
  ASSERT_TRUE(waitForRelay("connected", 60s)) << mac_->output();
}

// A password dialog of the system's authentication agent on the simulated
// Mac, offered to the phone: approved, it is filled and closes; denied, it
// is cancelled.
TEST_F(MacSimTest, FillsOrClosesAPasswordDialog) {
  // Saved before pairing, unlike in the first test, so the phone needs no confirm step here.
  json::object saved =
      drive(std::string(R"({"do":"savePassword","password":")") + kPassword + "\"}");
  ASSERT_TRUE(saved.contains("ok")) << json::compact(saved);
  json::object invite = drive(R"({"do":"startPairing"})");
  ASSERT_TRUE(phone_.pair(std::string(invite.at("invite").as_string())));

  struct Case {
    std::string title;
    std::string kind;
    std::string command;
    std::string phoneSays;
    std::string fate;
  };
  const Case cases[] = {
      {"System Settings", "password", "approve", "Approved. Filled in your password.\n", "filled"},
      {"Keychain Access", "twoStep", "deny", "Denied. Closed the dialog.\n", "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    json::object shown = drive(R"({"do":"showDialog","lines":[")" + c.title +
                               R"(","Enter your password"],"kind":")" + c.kind + "\"}");
    ASSERT_TRUE(shown.contains("dialog")) << json::compact(shown);
    const std::string number = std::to_string(shown.at("dialog").as_int64());
    std::string id;
    // Polls because the request may reach the phone later than the dialog appears: up to 100
    // tries, 0.1 s apart.
    for (int i = 0; i < 100 && id.empty(); ++i) {
      std::istringstream lines(phone_.run({"approvals"}).output);
      for (std::string line; std::getline(lines, line);) {
        // The title is matched with its surrounding tabs, as a whole column; the id is the text
        // before the line's first tab.
        if (line.find("\t" + c.title + "\t") != std::string::npos)
          id = line.substr(0, line.find('\t'));
      }
      if (id.empty()) usleep(100'000);
    }
    ASSERT_FALSE(id.empty()) << mac_->output();
    EXPECT_EQ(phoneSays({c.command, id}, 0), c.phoneSays);
    // Asked once, without polling: the dialog's fate must be settled by the time the phone's
    // command returns.
    json::object fate = drive(R"({"do":"dialog","dialog":)" + number + "}");
    EXPECT_EQ(fate.at("fate"), json::value(c.fate)) << json::compact(fate);
  }
}

}  // namespace
}  // namespace qm::e2e
