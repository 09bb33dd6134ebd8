/*
 * Exercises the control socket end to end: most tests start the server with serve(), send commands
 * through callAgent or a bare connection, then check the answer together with its effect on
 * devices, keyring, saved state and log. Both sides find the socket through controlSocketPath(),
 * which reads the environment afresh, so a test that moves the socket must change the variables
 * before serving and keep its Env alive while it calls. Device state is filled in before the agent
 * starts, while the screen and keyring may change between calls. The remaining tests check path
 * selection, a start that fails, and the client's error when nothing listens.
 */
#include "linux/agent/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/signing.h"
#include "linux/agent/agent_testing.h"

namespace qm {
namespace {

using fixtures::ControlFixture;
using fixtures::kMachineId;
using fixtures::kMachineName;

// Kept as raw JSON text because the tests compare answer lines byte for byte; it is what an answer
// without an expiry still carries.
constexpr const char* kZeroExpires = R"("expires":"0001-01-01T00:00:00Z")";

// Sets or unsets environment variables for one scope.
class Env {
 public:
  // A null value unsets the variable. The old value is copied into a string before the change,
  // since setenv and unsetenv may invalidate the pointer getenv returned.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    // Newest first, so that a name set twice ends at its first value: with X=a, then set to b and
    // c, the entries are a and b, and undoing them backwards gives b, then a. Forwards would leave
    // b.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Each variable's name with its value before that set(); nullopt means it was unset, which must
  // be restored as unset and not as an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ControlSocketPath, RuntimeDirUnlessAConfigDirIsGiven) {
  struct Case {
    const char* configDir;
    const char* runtimeDir;
    const char* xdgConfig;
    std::string want;
  };
  // An empty QUILLMOOR_CONFIG_DIR counts as unset, so row two still uses the runtime directory,
  // while /tmp/qm in row three beats it. An empty or unset runtime directory falls through to the
  // configuration directory, here XDG_CONFIG_HOME plus /quillmoor.
  const Case cases[] = {
      {nullptr, "/run/user/1000", nullptr, "/run/user/1000/quillmoor-agent.sock"},
      {"", "/run/user/1000", nullptr, "/run/user/1000/quillmoor-agent.sock"},
      {"/tmp/qm", "/run/user/1000", nullptr, "/tmp/qm/agent.sock"},
      {"/tmp/qm", nullptr, nullptr, "/tmp/qm/agent.sock"},
      {nullptr, "", "/home/ada/.cfg", "/home/ada/.cfg/quillmoor/agent.sock"},
      {nullptr, nullptr, "/home/ada/.cfg", "/home/ada/.cfg/quillmoor/agent.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configDir ? c.configDir : "(unset)") + " " +
                 (c.runtimeDir ? c.runtimeDir : "(unset)"));
    // Lives for one iteration, so each case starts from the original environment. All three
    // variables are set or unset every time, which keeps the values of whoever runs the tests out
    // of the result.
    Env env;
    env.set("QUILLMOOR_CONFIG_DIR", c.configDir);
    env.set("XDG_RUNTIME_DIR", c.runtimeDir);
    env.set("XDG_CONFIG_HOME", c.xdgConfig);
    EXPECT_EQ(controlSocketPath(), c.want);
  }
}

class ControlTest : public ControlFixture {
 protected:
  std::string socketPath() { return dir_ + "/agent.sock"; }
};

TEST_F(ControlTest, ReplacesAStaleSocketAndLeavesItPrivate) {
  // What a crashed agent leaves behind: a bound socket nobody listens on.
  {
    // Bound but not listening. Closing the descriptor at the end of the block doesn't remove the
    // file, so the path stays taken and a plain bind there would fail with EADDRINUSE.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketPath().c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  serve();
  struct stat st;
  // lstat doesn't follow links, so a symbolic link left at the path would fail the socket check.
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask takes in the setuid, setgid and sticky bits, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto answer = callAgent("status");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // Stopping returns success and leaves the file for the next start.
  EXPECT_TRUE(stopServer().has_value());
  EXPECT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_FALSE(connect().has_value());
}

TEST_F(ControlTest, CreatesMissingDirectoriesPrivate) {
  const std::string deep = dir_ + "/run/deeper";
  Env env;
  // Must come before serve(), which takes the path from the environment, and must still hold for
  // callAgent below.
  env.set("QUILLMOOR_CONFIG_DIR", deep.c_str());
  serve();
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The intermediate directory was missing as well, so it must come out just as private as the
  // last one.
  ASSERT_EQ(::stat((dir_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(callAgent("status").has_value());
}

TEST_F(ControlTest, FailsToStartWhereItCannotListen) {
  start();
  const std::string blocker = dir_ + "/file";
  // A regular file where a directory is needed makes creating anything below it fail even for
  // root, which a permission bit would not.
  std::ofstream(blocker) << "x";
  Env env;
  env.set("QUILLMOOR_CONFIG_DIR", (blocker + "/sub").c_str());
  // A default stop_token has no stop state, so no stop can be requested and a return here means
  // the start failed. Should the start succeed, the call would block instead of failing the
  // expectation.
  Status s = serveControl(*agent_, std::stop_token());
  EXPECT_FALSE(s.has_value());
}

TEST_F(ControlTest, EveryAnswerCarriesExpires) {
  serve();
  struct Case {
    const char* request;
    std::string want;  // the whole answer line
  };
  // The cases run in order against one agent, so earlier ones can affect later ones. "Status" is
  // refused because command names are case-sensitive.
  const Case cases[] = {
      {R"({"command":"cancel-pair"})", std::string("{") + kZeroExpires + "}\n"},
      {R"({"command":"forget-password"})", std::string("{") + kZeroExpires + "}\n"},
      {R"({"command":"frobnicate"})",
       std::string(R"({"error":"unknown command frobnicate",)") + kZeroExpires + "}\n"},
      {R"({"command":"Status"})",
       std::string(R"({"error":"unknown command Status",)") + kZeroExpires + "}\n"},
      {R"({"command":"unpair","argument":"nobody"})",
       std::string(R"({"error":"no paired device called \"nobody\"",)") + kZeroExpires + "}\n"},
      {R"({"command":"set-wait","argument":"5m"})",
       std::string(R"({"message":"sudo and polkit now wait 5 minutes for your iPhone.",)") +
           kZeroExpires + "}\n"},
      {R"({"command":"set-wait","argument":"45s"})",
       std::string(R"({"error":"choose 30s, 1m, 5m, 15m or until-answered",)") + kZeroExpires +
           "}\n"},
      {R"({"command":"approvers"})",
       std::string("{") + kZeroExpires + R"(,"approvers":{"machineId":")" + kMachineId +
           R"(","machineName":")" + kMachineName + R"(","devices":[]}})" + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(rawCall(c.request), c.want);
  }
  // "5m" is 5 × 60 = 300 seconds. The refused "45s" came after it, so this also shows that a
  // rejected value leaves the setting alone.
  EXPECT_EQ(agent_->approvalWait(), 300);
  EXPECT_TRUE(logs_.contains("Removed the saved password"));
  std::string status = rawCall(R"({"command":"status"})");
  EXPECT_NE(status.find(kZeroExpires), std::string::npos) << status;
  // With nothing paired, status writes null where approvers writes an empty array. The check is on
  // the raw text because the two could look alike once parsed.
  EXPECT_NE(status.find(R"("devices":null)"), std::string::npos) << status;
}

TEST_F(ControlTest, PairAnswersTheInviteAndItsExpiry) {
  // Set before the invite is made, as wantsPasswordKey below is expected to follow it.
  screen_.passwordNeeded = true;
  serve();
  auto answer = callAgent("pair");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // Exact equality works because the time comes from the fixture's clock_ and not from the system
  // clock.
  EXPECT_EQ(answer->expires, clock_.now() + std::chrono::minutes(5));
  auto invite = PairingInvite::fromURL(answer->invite);
  ASSERT_TRUE(invite.has_value());
  EXPECT_EQ(invite->v, 2);
  EXPECT_EQ(invite->machineId, kMachineId);
  EXPECT_EQ(invite->machineName, kMachineName);
  EXPECT_EQ(invite->platform, "Linux");
  EXPECT_EQ(invite->relay, state_.relayURL());
  EXPECT_TRUE(invite->wantsPasswordKey);
  EXPECT_TRUE(agent_->auth().pairingActive());

  // The phone pairs with what it scanned.
  phone::Phone p = newPhone();
  auto scanned = phone::readInvite(answer->invite);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(agent_->handle("/v1/pair", p.pairRequest(*scanned).toJSON()).status, 200);

  // Opens a fresh pairing, so that cancel-pair has something to end.
  ASSERT_TRUE(callAgent("pair").has_value());
  ASSERT_TRUE(callAgent("cancel-pair").has_value());
  EXPECT_FALSE(agent_->auth().pairingActive());
}

TEST_F(ControlTest, StatusReportsDevicesLockAndPassword) {
  phone::Phone a = newPhone("PHONE-A", "Ada's iPhone");
  phone::Phone b = newPhone("PHONE-B", "Bob's iPhone");
  state_.devices = {deviceOf(a), deviceOf(b)};
  // Only the first device gets a last use and a sealed password; the second stays bare, so the
  // checks below can tell per-device values from shared ones.
  state_.devices[0].lastUsedAt = clock_.now();
  state_.devices[0].openedSealed = true;
  state_.sealedPasswords["PHONE-A"] = SealedPassword{Bytes(65, 4), Bytes(40, 1)};
  start();
  // Needs an existing agent, which is why start() comes before serve() here.
  agent_->setRelayStatus("connected");
  serve();

  struct Case {
    const char* name;
    bool passwordNeeded;
    std::optional<std::string> keyring;
    std::optional<std::string> lockError;
    bool passwordSaved, passwordInKeyring;
  };
  // A password counts as saved when the screen needs one and either the keyring or a sealed copy
  // holds it. Row two has an empty keyring, but PHONE-A's sealed copy makes passwordSaved true. In
  // row three the keyring holds one, yet both flags are false because no password is needed.
  const Case cases[] = {
      {"keyring and sealed", true, "hunter2", std::nullopt, true, true},
      {"sealed only", true, std::nullopt, std::nullopt, true, false},
      {"no password needed", false, "hunter2", std::nullopt, false, false},
      {"lock state unknown", false, std::nullopt, "no graphical session", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed while the server is running, so status has to ask the screen and the keyring on each
    // call; a cached answer would fail from the second case on.
    screen_.passwordNeeded = c.passwordNeeded;
    screen_.isLockedError = c.lockError;
    passwords_.setStored(c.keyring);
    auto answer = callAgent("status");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_TRUE(answer->status.has_value());
    const statusInfo& s = *answer->status;
    EXPECT_EQ(s.machineName, kMachineName);
    EXPECT_EQ(s.machineId, kMachineId);
    EXPECT_EQ(s.relay, state_.relayURL());
    EXPECT_EQ(s.relayStatus, "connected");
    EXPECT_EQ(s.screen, "test");
    EXPECT_EQ(s.passwordNeeded, c.passwordNeeded);
    EXPECT_EQ(s.passwordSaved, c.passwordSaved);
    EXPECT_EQ(s.passwordInKeyring, c.passwordInKeyring);
    EXPECT_FALSE(s.pairing);
    // An unknown lock state leaves `locked` empty and gives the reason in lockError, so it can't
    // be mistaken for unlocked.
    if (c.lockError) {
      EXPECT_FALSE(s.locked.has_value());
      EXPECT_EQ(s.lockError, *c.lockError);
    } else {
      EXPECT_EQ(s.locked, std::optional<bool>(false));
      EXPECT_EQ(s.lockError, "");
    }
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].id, "PHONE-A");
    EXPECT_EQ(s.devices[0].name, "Ada's iPhone");
    EXPECT_EQ(s.devices[0].key, keyFingerprint(a.publicKey()));
    EXPECT_EQ(s.devices[0].pairedAt, clock_.now());
    EXPECT_EQ(s.devices[0].lastUsedAt, clock_.now());
    EXPECT_TRUE(s.devices[0].passwordSealed);
    EXPECT_TRUE(s.devices[0].openedSealed);
    EXPECT_EQ(s.devices[1].id, "PHONE-B");
    EXPECT_FALSE(s.devices[1].lastUsedAt.has_value());
    EXPECT_FALSE(s.devices[1].passwordSealed);
  }
}

TEST_F(ControlTest, ApproversListsIdsWithoutHashes) {
  phone::Phone a = newPhone("PHONE-A", "Ada's iPhone");
  state_.devices = {deviceOf(a)};
  serve();
  auto answer = callAgent("approvers");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->approvers.has_value());
  // The empty second field is the hash. Comparing whole records makes a filled one fail, and also
  // requires the full public key, where status gives a fingerprint.
  Approvers want{kMachineId,
                 kMachineName,
                 {Approver{"PHONE-A", "", "Ada's iPhone", a.publicKey(), clock_.now()}}};
  EXPECT_EQ(*answer->approvers, want);
}

TEST_F(ControlTest, UnpairByIdOrNameIgnoringCase) {
  phone::Phone a = newPhone("PHONE-A", "Élodie's iPhone");
  phone::Phone b = newPhone("PHONE-B", "ÉLODIE'S IPHONE");
  phone::Phone c = newPhone("PHONE-C", "PHONE-A");  // named like another's id
  phone::Phone d = newPhone("PHONE-D", "Жанна");
  // A and B have the same name once case is ignored, C is named like A's id, and D has a Cyrillic
  // name. Only C is left at the end.
  state_.devices = {deviceOf(a), deviceOf(b), deviceOf(c), deviceOf(d)};
  state_.sealedPasswords["PHONE-A"] = SealedPassword{Bytes(65, 4), Bytes(40, 1)};
  serve();

  // Matches both É spellings, so case folding must reach beyond ASCII. An ambiguous name removes
  // nothing: the count stays at 4.
  auto ambiguous = callAgent("unpair", "élodie's iphone");
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().message(),
            "several devices are called \"élodie's iphone\"; use the key that `quillmoor-agent "
            "status` shows beside each");
  EXPECT_EQ(agent_->state().devices.size(), 4u);
  // The key status shows tells them apart.
  auto status = callAgent("status");
  ASSERT_TRUE(status.has_value() && status->status.has_value());
  const std::string keyOfB = status->status->devices[1].key;
  ASSERT_FALSE(keyOfB.empty());
  ASSERT_TRUE(callAgent("unpair", keyOfB).has_value());
  EXPECT_TRUE(logs_.contains("Removed ÉLODIE'S IPHONE"));
  EXPECT_EQ(agent_->state().devices.size(), 3u);

  // The quotes and the line break come back escaped, which keeps the message on one line.
  auto missing = callAgent("unpair", "Eve \"the\" iPhone\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), R"(no paired device called "Eve \"the\" iPhone\n")");

  // The exact id wins over a name that equals it.
  ASSERT_TRUE(callAgent("unpair", "PHONE-A").has_value());
  EXPECT_TRUE(logs_.contains("Removed Élodie's iPhone"));
  ASSERT_TRUE(callAgent("unpair", "жАННА").has_value());
  EXPECT_TRUE(logs_.contains("Removed Жанна"));

  // Reads what was written to storage, so a removal made only in memory would fail. C survives
  // although its name was the argument given for A, and A's sealed password went with A.
  State saved = savedState();
  ASSERT_EQ(saved.devices.size(), 1u);
  EXPECT_EQ(saved.devices[0].id, "PHONE-C");
  EXPECT_TRUE(saved.sealedPasswords.empty());
}

TEST_F(ControlTest, UnpairDropsThePlainCopyOnceEveryPhoneOpensItsOwn) {
  phone::Phone a = newPhone("PHONE-A", "Ada");
  phone::Phone b = newPhone("PHONE-B", "Bob");
  state_.devices = {deviceOf(a), deviceOf(b)};
  // Ada has opened her sealed copy and Bob hasn't, so the plain copy is still needed until Bob is
  // unpaired. That leaves only phones that open their own, and the keyring entry goes.
  state_.devices[0].openedSealed = true;
  state_.sealedPasswords["PHONE-A"] = SealedPassword{Bytes(65, 4), Bytes(40, 1)};
  passwords_.setStored("hunter2");
  serve();

  ASSERT_TRUE(callAgent("unpair", "Bob").has_value());
  EXPECT_EQ(passwords_.stored(), std::nullopt);
  EXPECT_TRUE(logs_.contains(
      "Removed the plain password from the keyring: every paired iPhone opens its own sealed "
      "copy"));

  // With the last phone gone the plain copy stays (nobody could open it).
  passwords_.setStored("hunter2");
  ASSERT_TRUE(callAgent("unpair", "Ada").has_value());
  EXPECT_EQ(passwords_.stored(), std::optional<std::string>("hunter2"));
}

TEST_F(ControlTest, UnpairSaveFailureIsReported) {
  phone::Phone a = newPhone("PHONE-A", "Ada");
  state_.devices = {deviceOf(a)};
  serve();
  // Set once the server is up, so that the failing save is the one unpair makes.
  fs_.failSaves = true;
  auto answer = callAgent("unpair", "Ada");
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().message().find("disk full"), std::string::npos);
  // The removal may be logged only after the save has succeeded.
  EXPECT_FALSE(logs_.contains("Removed Ada"));
}

TEST_F(ControlTest, PasswordCommandsAndTheirLogLines) {
  serve();
  auto saved = callAgent("set-password", "hunter2");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->message,
            "Saved in your keyring. Once you pair your iPhone, it's encrypted so that only that "
            "iPhone can open it.");
  EXPECT_EQ(passwords_.stored(), std::optional<std::string>("hunter2"));
  EXPECT_TRUE(logs_.contains("Saved a new password"));

  // Changed after the first save, which therefore passed the check; the next password is refused.
  passwords_.setCheck(passwordCheck::wrong);
  auto wrong = callAgent("set-password", "nope");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "that isn't the login password for ada");

  ASSERT_TRUE(callAgent("forget-password").has_value());
  EXPECT_EQ(passwords_.stored(), std::nullopt);
  EXPECT_TRUE(logs_.contains("Removed the saved password"));
  // Goes through the log lines of both saving and forgetting, since the password must not show up
  // in any of them.
  for (const std::string& line : logs_.take()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST_F(ControlTest, UnreadableRequestsGetNoAnswer) {
  serve();
  // One text that isn't JSON, one object whose command has the wrong type, and one value that
  // isn't an object.
  for (const char* request : {"{not json", R"({"command":5})", "[1,2]"}) {
    SCOPED_TRACE(request);
    auto c = client();
    ASSERT_TRUE(c->writeLine(request));
    // This text has no closing brace, so the server could wait for more. Closing just the write
    // side tells it that nothing follows, while the client can still read how the connection ends.
    if (std::string_view(request) == "{not json") ::shutdown(c->fd(), SHUT_WR);
    auto answer = c->readValue();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().is(errEndOfStream)) << answer.error().message();
  }
}

TEST_F(ControlTest, ValuesAreReadWithoutRegardToLineBreaks) {
  serve();
  auto c = client();
  // One request split over writes and lines, then a second value the
  // server never reads.
  ASSERT_TRUE(c->writeLine("{\"command\":"));
  // writeLine ends the first write with a line break in the middle of the object, so a server that
  // split its input at line breaks would see two broken requests.
  ASSERT_TRUE(c->writeLine("\"approvers\"} {\"command\":\"status\"}"));
  auto answer = c->read<ControlResponse>();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_TRUE(answer->approvers.has_value());
  EXPECT_TRUE(c->readValue().error().is(errEndOfStream));
}

TEST_F(ControlTest, StoppingInterruptsOpenConnections) {
  serve();
  auto idle = client();  // sends nothing
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stopServer().has_value());
  // Generous for a slow machine, yet short enough to fail if stopping waits out the idle
  // connection instead of interrupting it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Closed at once: an end of stream, or a reset if it was never accepted.
  auto read = idle->readValue();
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().is(errTimedOut)) << read.error().message();
}

TEST_F(ControlTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  serve();
  std::vector<std::unique_ptr<ControlConnection>> idle;
  // Each connection sends nothing and so keeps its server thread waiting; 32 of them use up the
  // cap, and the next is number 33.
  for (size_t i = 0; i < kMaxControlConnections; ++i) idle.push_back(client());
  auto extra = client();
  auto read = extra->readValue();
  ASSERT_FALSE(read.has_value());
  // The close may show as an end of stream or as a reset; a time-out would mean the connection was
  // left hanging.
  EXPECT_FALSE(read.error().is(errTimedOut)) << read.error().message();
  EXPECT_TRUE(
      logs_.waitFor("Control socket: 32 connections are open; closing new ones until one ends"));
  // Once one ends, the agent answers again.
  idle.pop_back();
  bool answered = false;
  // The server needs a moment to notice the closed connection and free its place, so this retries
  // up to 200 times with 10 ms between tries, about 2 s of waiting.
  for (int i = 0; i < 200 && !answered; ++i) {
    answered = callAgent("status").has_value();
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answered);
}

TEST_F(ControlTest, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  serve();
  // Let the other user reach the socket, so that only the peer check
  // stands in its way.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
  // Both strings are built before the fork. The server runs on other threads, and one of them
  // could hold the heap lock at that moment, so allocating in the child could deadlock.
  const std::string path = socketPath();
  const std::string request = "{\"command\":\"status\"}\n";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed first, because after setuid the child has no right to change it. Exit
  // codes tell the failures apart: 10 for dropping root, 11 for connecting, 12 for receiving an
  // answer.
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, so the path stays terminated although the copy leaves out the final
    // null.
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n == 0 || n < 0 ? 0 : 12);  // closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(logs_.waitFor("Control socket: refused a connection from uid 65534"));
  // Root and the agent's own user are still served.
  EXPECT_TRUE(callAgent("status").has_value());
}

TEST(CallAgent, NotRunning) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/callagent.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  Env env;
  env.set("QUILLMOOR_CONFIG_DIR", dir);
  auto answer = callAgent("status");
  ASSERT_FALSE(answer.has_value());
  // The error must still match errAgentNotRunning although its message is extended with the path
  // tried.
  EXPECT_TRUE(answer.error().is(errAgentNotRunning));
  EXPECT_EQ(answer.error().message(),
            "the agent isn't running. Start it with `systemctl --user start quillmoor-agent` (or "
            "`quillmoor-agent run`). Nothing answers on " +
                std::string(dir) +
                "/agent.sock, the one in $QUILLMOOR_CONFIG_DIR; an agent started with other "
                "values of these listens elsewhere");
  // A socket file nobody listens on is the same.
  {
    // Connecting to a bound socket without a listener is refused, whereas above the file was
    // missing; the caller must see the same error for both.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (std::string(dir) + "/agent.sock").c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  EXPECT_TRUE(callAgent("status").error().is(errAgentNotRunning));
  std::filesystem::remove_all(dir);
}

TEST_F(ControlTest, CallAgentPassesTheErrorTextThrough) {
  serve();
  auto answer = callAgent("frobnicate", "x");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "unknown command frobnicate");
  // A refusal by a running agent must stay distinct from finding no agent.
  EXPECT_FALSE(answer.error().is(errAgentNotRunning));
}

}  // namespace
}  // namespace qm
