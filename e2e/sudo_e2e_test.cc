// sudo approved from the phone simulator for real: a test user and that
// user's agent, enable-sudo and disable-sudo as root, and Debian's sudo in a
// pseudo-terminal, loading the module that runs the installed checker.
//
// Everything that writes where sudo looks runs in a private mount namespace
// in which /etc, /usr/local and the system's PAM module folder are overlays
// whose changes land in memory of that namespace alone: this machine's own
// PAM files, sudoers and folders never change, and nothing is left to clean
// up when the namespace's processes end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "linux/cli/sudo_setup.h"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "sudo e2e password";

// Run by `unshare --mount` as the namespace's first process. $1 is a folder
// for the overlays' upper layers, the rest are the folders to shadow. Mounts
// below a shadowed folder (Docker binds /etc/hosts, for one) would be hidden
// by its overlay, so they are bound back on top of it. Then it holds the
// namespace open until its standard input closes, that is until the test
// ends, however it ends.
constexpr const char* kMountScript = R"(set -eu
scratch=$1
shift
mount -t tmpfs -o mode=0700 quillmoor-e2e "$scratch"
i=0
for dir in "$@"; do
  i=$((i + 1))
  mkdir "$scratch/upper$i" "$scratch/work$i" "$scratch/under$i"
  mount --rbind "$dir" "$scratch/under$i"
  below=$(awk -v d="$dir/" 'index($5, d) == 1 { print substr($5, length(d) + 1) }' \
    /proc/self/mountinfo)
  layers="lowerdir=$dir,upperdir=$scratch/upper$i,workdir=$scratch/work$i"
  mount -t overlay quillmoor-e2e -o "$layers" "$dir"
  for m in $below; do
    if [ -e "$dir/$m" ]; then mount --bind "$scratch/under$i/$m" "$dir/$m"; fi
  done
done
echo ready
exec cat >/dev/null
)";

// The namespace's system bus: where polkit's programs look for it, open to
// every user and name, since only the test's own processes can reach it.
constexpr const char* kSystemBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// pkexec at a terminal with polkit's text agent, pkttyagent, registered for
// the shell that starts it (polkit asks on behalf of pkexec's parent). The
// agent closes descriptor 3 once it is registered, which ends `head`. The
// text agent built into pkexec is not used: without a login session of the
// session manager, polkitd refuses its helper's answer ("No session for
// cookie"), whatever the password.
constexpr const char* kPkexecScript = R"(exec 4>&1
{ pkttyagent --process $$ --notify-fd 3 3>&1 1>&4 4>&- & } | head -c1
exec 4>&-
pkexec --disable-internal-agent /bin/echo "$1"
)";

void writeFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// What a folder holds, entry by entry (not below): mode and owner, and the
// bytes of a file or the target of a link.
struct Entry {
  mode_t mode = 0;
  uid_t owner = 0;
  std::string content;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snap(const std::string& dir) {
  Snapshot snap;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    Entry entry{st.st_mode, st.st_uid, ""};
    if (S_ISREG(st.st_mode)) entry.content = readFile(e.path());
    if (S_ISLNK(st.st_mode)) entry.content = fs::read_symlink(e.path(), ec).string();
    snap[e.path().filename().string()] = entry;
  }
  return snap;
}

class SudoE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    if (buildDir().empty()) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
    if (geteuid() != 0) GTEST_SKIP() << "sudo's end-to-end test runs as root";
    ASSERT_TRUE(relay_.start());
  }

  // Makes the private mount namespace with `dirs` shadowed; nothing is
  // mounted when the machine doesn't allow it (the test is then skipped).
  void makeNamespace(const std::vector<std::string>& dirs) {
    fs::create_directory(dir_ / "mounts");
    Spawn spawn{"/usr/bin/unshare",
                {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", kMountScript, "sh",
                 dir_ / "mounts"}};
    spawn.args.insert(spawn.args.end(), dirs.begin(), dirs.end());
    Result<Process> p = Process::start(spawn);
    ASSERT_TRUE(p) << p.error().message();
    holder_.emplace(std::move(*p));
    if (!holder_->waitFor("ready\n", 20s)) {
      holder_->wait(5s);
      if (holder_->output().find("unshare failed") != std::string::npos) {
        GTEST_SKIP() << "no private mount namespace here: " << holder_->output();
      }
      FAIL() << "the private mounts failed: " << holder_->output();
    }
  }

  // `path` as the processes in the namespace see it.
  std::string inside(const std::string& path) const {
    return "/proc/" + std::to_string(holder_->pid()) + "/root" + path;
  }

  // `command` run as root in the namespace, in the folder `wd` (entering
  // the namespace leaves a process in its root folder otherwise).
  Spawn inNamespace(const std::vector<std::string>& command, std::vector<std::string> env,
                    const std::string& wd = "/") const {
    Spawn spawn{"/usr/bin/nsenter",
                {"--mount=/proc/" + std::to_string(holder_->pid()) + "/ns/mnt", "--wd=" + wd, "--"},
                std::move(env)};
    spawn.args.insert(spawn.args.end(), command.begin(), command.end());
    return spawn;
  }

  // `sudo <command>` typed by the test user at a terminal in the
  // namespace. A non-empty `asRoot` is a shell text run as root first, in
  // the process that then becomes the user's; `terminal` false runs sudo
  // in a session of its own without a controlling terminal.
  Result<Process> startSudo(const TestUser& user, std::vector<std::string> command = {"true"},
                            const std::string& asRoot = "", bool terminal = true) const {
    command.insert(command.begin(), "/usr/bin/sudo");
    return startAsUser(user, command, asRoot, terminal);
  }

  // `command` typed by the test user at a terminal in the namespace, as
  // startSudo.
  Result<Process> startAsUser(const TestUser& user, const std::vector<std::string>& command,
                              const std::string& asRoot = "", bool terminal = true) const {
    std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid()),
                                     "--regid=" + std::to_string(user.gid()), "--init-groups",
                                     "--"};
    if (!terminal) line.insert(line.end(), {"/usr/bin/setsid", "--wait"});
    line.insert(line.end(), command.begin(), command.end());
    if (!asRoot.empty())
      line.insert(line.begin(), {"/bin/sh", "-c", asRoot + "\nexec \"$@\"", "sh"});
    Spawn spawn = inNamespace(line,
                              {"PATH=/usr/bin:/bin", "HOME=" + user.home(), "USER=" + user.name(),
                               "LOGNAME=" + user.name(), "TERM=dumb", "LANG=C"},
                              user.home());
    spawn.pty = terminal;
    return Process::start(spawn);
  }

  // polkit for real, through the PAM file enable-sudo wrote: a system bus
  // of the test's own and Debian's polkitd in the namespace, and pkexec at
  // the user's terminal with polkit's text agent, whose helper runs PAM's
  // polkit-1 stack. The rules make the user an administrator, so polkit
  // asks for the user's own password.
  void approvePolkit(const TestUser& user) {
    SCOPED_TRACE("polkit");
    const std::string busConfig = dir_ / "system-bus.conf";
    writeFile(busConfig, kSystemBusConfig, fs::perms::owner_read | fs::perms::others_read);
    fs::create_directories(inside("/run/dbus"));
    fs::remove(inside("/run/dbus/system_bus_socket"));
    writeFile(inside("/etc/polkit-1/rules.d/00-quillmoor-e2e.rules"),
              "polkit.addAdminRule(function(action, subject) {\n  return [\"unix-user:" +
                  user.name() + "\"];\n});\n",
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Result<Process> bus = Process::start(
        inNamespace({"/usr/bin/dbus-daemon", "--config-file=" + busConfig, "--nofork"}, {}));
    ASSERT_TRUE(bus) << bus.error().message();
    for (int i = 0; i < 200 && !fs::exists(inside("/run/dbus/system_bus_socket")); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    Result<Process> polkitd =
        Process::start(inNamespace({"/usr/lib/polkit-1/polkitd"}, {"PATH=/usr/bin:/bin"}));
    ASSERT_TRUE(polkitd) << polkitd.error().message();
    ASSERT_TRUE(polkitd->waitFor("Acquired the name org.freedesktop.PolicyKit1", 20s))
        << polkitd->output() << bus->output();

    const std::string passwordPrompt = "Password: ";
    enum class Answer { kApprove, kDeny, kEnter };
    struct Case {
      const char* name;
      Answer answer;
    };
    const Case cases[] = {
        {"approved", Answer::kApprove}, {"denied", Answer::kDeny}, {"Enter", Answer::kEnter}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string word = std::string("ran-") + (c.name[0] == 'E' ? "enter" : c.name);
      Result<Process> pkexec = startAsUser(user, {"/bin/sh", "-c", kPkexecScript, "sh", word});
      ASSERT_TRUE(pkexec) << pkexec.error().message();
      std::optional<std::string> id = phone_.waitForApproval();
      ASSERT_TRUE(id) << pkexec->output() << polkitd->output();
      Ran listed = phone_.run({"approvals"});
      EXPECT_NE(listed.output.find(*id + "\tPassword dialog (check your screen for what it's for)"),
                std::string::npos)
          << listed.output;
      EXPECT_TRUE(pkexec->waitFor("Quillmoor: approve on your iPhone, or press Enter", 10s))
          << pkexec->output();
      if (c.answer == Answer::kEnter) {
        ASSERT_TRUE(pkexec->write("\r"));
      } else {
        Ran answered = phone_.run({c.answer == Answer::kApprove ? "approve" : "deny", *id});
        EXPECT_EQ(answered.status, 0) << answered.output;
      }
      if (c.answer != Answer::kApprove) {
        ASSERT_TRUE(pkexec->waitFor(passwordPrompt, 20s)) << pkexec->output();
        ASSERT_TRUE(pkexec->waitForNoEcho()) << pkexec->output();
        ASSERT_TRUE(pkexec->write(std::string(kPassword) + "\r"));
      }
      EXPECT_EQ(pkexec->wait(20s), 0) << pkexec->output();
      EXPECT_NE(pkexec->output().find(word), std::string::npos) << pkexec->output();
      if (c.answer == Answer::kApprove) {
        EXPECT_EQ(pkexec->output().find(passwordPrompt), std::string::npos) << pkexec->output();
      }
    }
  }

  TempDir dir_;
  Relay relay_{dir_.path()};
  Phone phone_{dir_ / "phone"};
  std::optional<Process> holder_;
};

TEST_F(SudoE2ETest, PhoneApprovesSudoElseItAsksForThePassword) {
  // Where enable-sudo will put the module, without links: a path under
  // /proc/<pid>/root must not leave it through an absolute link.
  Result<std::string> moduleDir = systemPAMModuleDir();
  ASSERT_TRUE(moduleDir) << moduleDir.error().message();
  const SudoPaths paths{.moduleDir = fs::canonical(*moduleDir).string()};
  const Snapshot hostPAM = snap("/etc/pam.d");
  ASSERT_TRUE(hostPAM.contains("sudo")) << "sudo isn't installed (scripts/install-deps)";

  Result<TestUser> user = TestUser::create(dir_ / "home", kPassword);
  ASSERT_TRUE(user) << user.error().message();
  const std::string config = user->home() + "/.config/quillmoor";
  for (const std::string& d : {user->home() + "/.config", config}) {
    fs::create_directories(d);
    ASSERT_EQ(chown(d.c_str(), user->uid(), user->gid()), 0);
    fs::permissions(d, fs::perms::owner_all);
  }
  // The checker finds the agent where it listens without a login session.
  Agent agent(config, relay_.url());
  agent.runAs(user->uid(), user->gid());
  Status started = agent.start();
  ASSERT_TRUE(started) << started.error().message();
  Result<std::string> invite = agent.invite();
  ASSERT_TRUE(invite) << invite.error().message();
  ASSERT_TRUE(phone_.pair(*invite));

  // /run is shadowed too: the test writes a remote login's record where
  // the checker looks for the session manager's, and runs a system bus of
  // its own where polkit's programs look for it.
  const std::vector<std::string> shadowed = {"/etc", "/usr/local", paths.moduleDir, "/run"};
  const bool sessionRecords = fs::is_directory("/run/systemd/sessions");
  ASSERT_NO_FATAL_FAILURE(makeNamespace(shadowed));
  if (IsSkipped()) return;
  // The user may use sudo, in the namespace only. sudo's remembered
  // authentications stay in the namespace too, and are never used: every
  // case must reach PAM.
  writeFile(inside("/etc/sudoers.d/quillmoor-e2e"),
            user->name() + " ALL=(ALL:ALL) ALL\nDefaults timestamp_timeout=0, timestampdir=" +
                dir_.path() + "/mounts/sudo-ts\n",
            fs::perms::owner_read | fs::perms::group_read);

  const std::vector<std::string> rootEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                            "SUDO_USER=" + user->name()};
  std::vector<std::string> enable = {agentProgram(), "enable-sudo", "--yes"};
#if defined(QM_UNSANITIZED_PAM_MODULE)
  enable.push_back("--module=" QM_UNSANITIZED_PAM_MODULE);
#endif
  Ran enabled = runProgram(inNamespace(enable, rootEnv));
  ASSERT_EQ(enabled.status, 0) << enabled.output;
  EXPECT_NE(enabled.output.find("Updated /etc/pam.d/sudo\n"), std::string::npos) << enabled.output;
  EXPECT_NE(enabled.output.find("Done. sudo now waits for "), std::string::npos) << enabled.output;
  EXPECT_TRUE(hasPAMLine(readFile(inside("/etc/pam.d/sudo")),
                         SudoPaths{.moduleDir = *moduleDir}.pamLine()));
  // Installed in the namespace, and only there.
  for (const std::string& path : {paths.approversFile(), paths.checker(), paths.module()}) {
    EXPECT_TRUE(fs::exists(inside(path))) << path;
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(snap("/etc/pam.d") == hostPAM);

  // Debian's sudo authenticates with PAM_SILENT; the user still sees what
  // the checker waits for. Its shortest wait is 30 s; the bounds below tell
  // an answer or Enter from that wait running out.
  enum class Answer { kApprove, kDeny, kEnter, kCtrlC, kNone };
  struct Case {
    const char* name;
    Answer answer;
    Millis promptWithin;
  };
  const Case cases[] = {
      {"approved", Answer::kApprove, 0s},     {"denied", Answer::kDeny, 20s},
      {"Enter pressed", Answer::kEnter, 20s}, {"Ctrl-C pressed", Answer::kCtrlC, 0s},
      {"no answer", Answer::kNone, 60s},
  };
  const std::string prompt = "[sudo] password for " + user->name() + ":";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Process> sudo = startSudo(*user);
    ASSERT_TRUE(sudo) << sudo.error().message();
    std::optional<std::string> id = phone_.waitForApproval();
    ASSERT_TRUE(id) << sudo->output();
    EXPECT_TRUE(
        sudo->waitFor("Quillmoor: approve on your iPhone, or press Enter to type your "
                      "password (it waits 30 seconds).",
                      10s))
        << sudo->output();
    Ran listed = phone_.run({"approvals"});
    EXPECT_NE(listed.output.find(*id + "\tsudo true\t" + user->name() + " on pts/"),
              std::string::npos)
        << listed.output;
    if (c.answer == Answer::kApprove || c.answer == Answer::kDeny) {
      Ran answered = phone_.run({c.answer == Answer::kApprove ? "approve" : "deny", *id});
      EXPECT_EQ(answered.status, 0) << answered.output;
    } else if (c.answer == Answer::kEnter) {
      ASSERT_TRUE(sudo->write("\r"));
    }
    if (c.answer == Answer::kApprove) {
      EXPECT_EQ(sudo->wait(20s), 0) << sudo->output();
      EXPECT_EQ(sudo->output().find(prompt), std::string::npos) << sudo->output();
      continue;
    }
    if (c.answer == Answer::kCtrlC) {
      // As at sudo's own prompt: no password asked, nothing run, status 1;
      // and the phone's request is gone.
      ASSERT_TRUE(sudo->write("\x03"));
      EXPECT_EQ(sudo->wait(20s), 1) << sudo->output();
      EXPECT_NE(sudo->output().find("Quillmoor: cancelled."), std::string::npos) << sudo->output();
      EXPECT_NE(sudo->output().find("sudo: a password is required"), std::string::npos)
          << sudo->output();
      EXPECT_EQ(sudo->output().find(prompt), std::string::npos) << sudo->output();
      EXPECT_EQ(sudo->output().find("incorrect password"), std::string::npos) << sudo->output();
      // The phone no longer lists it, so a late approve has nothing to
      // answer (the agent's own refusal of one is its unit tests' part).
      EXPECT_EQ(phone_.run({"approvals"}).output, "No approvals waiting.\n");
      Ran late = phone_.run({"approve", *id});
      EXPECT_NE(late.status, 0) << late.output;
      continue;
    }
    // sudo goes on to its own prompt, and the password still works.
    ASSERT_TRUE(sudo->waitFor(prompt, c.promptWithin)) << sudo->output();
    ASSERT_TRUE(sudo->write(std::string(kPassword) + "\r"));
    EXPECT_EQ(sudo->wait(20s), 0) << sudo->output();
  }

  // Requests that must never reach the phone: sudo goes straight to its
  // own prompt, and the password works.
  const std::string evil = user->home() + "/evil.sh";
  writeFile(evil, "#!/bin/sh\nexit 0\n",
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(chown(evil.c_str(), user->uid(), user->gid()), 0);
  {
    SCOPED_TRACE("an abbreviated option of sudo");
    Result<Process> sudo = startSudo(*user, {"-u", "root", "--gr", "tty", evil});
    ASSERT_TRUE(sudo) << sudo.error().message();
    ASSERT_TRUE(sudo->waitFor(prompt, 20s)) << sudo->output();
    EXPECT_NE(sudo->output().find("Quillmoor: sudo would run " + evil +
                                  ", which programs running as you can change; type your "
                                  "password."),
              std::string::npos)
        << sudo->output();
    EXPECT_EQ(phone_.run({"approvals"}).output, "No approvals waiting.\n");
    ASSERT_TRUE(sudo->write(std::string(kPassword) + "\r"));
    EXPECT_EQ(sudo->wait(20s), 0) << sudo->output();
  }
  {
    SCOPED_TRACE("sudo without a terminal");
    Result<Process> sudo = startSudo(*user, {"true"}, "", /*terminal=*/false);
    ASSERT_TRUE(sudo) << sudo.error().message();
    EXPECT_EQ(sudo->wait(20s), 1) << sudo->output();
    EXPECT_NE(sudo->output().find("a terminal is required"), std::string::npos) << sudo->output();
    EXPECT_EQ(phone_.run({"approvals"}).output, "No approvals waiting.\n");
  }
  // An SSH login as the kernel and the session manager know it: the login
  // gives the process a fresh audit session (the login uid written, as
  // pam_loginuid does), and the session manager's record of that session
  // says remote. The process then drops every SSH variable and has no
  // sshd above it: the session alone must tell.
  const std::string remoteLogin =
      "echo " + std::to_string(user->uid()) +
      " > /proc/self/loginuid || exit 97\n"
      "printf 'UID=%s\\nUSER=%s\\nREMOTE=1\\nREMOTE_HOST=192.0.2.7\\nSERVICE=sshd\\n' " +
      std::to_string(user->uid()) + " " + user->name() +
      " > /run/systemd/sessions/$(cat /proc/self/sessionid) || exit 98";
  if (!sessionRecords) {
    ADD_FAILURE() << "no /run/systemd/sessions to shadow here; the remote-session case did not run";
  } else {
    SCOPED_TRACE("a remote login without its SSH variables");
    Result<Process> sudo = startSudo(*user, {"true"}, remoteLogin);
    ASSERT_TRUE(sudo) << sudo.error().message();
    ASSERT_TRUE(sudo->waitFor(prompt, 20s)) << sudo->output();
    EXPECT_EQ(sudo->output().find("approve on your iPhone"), std::string::npos) << sudo->output();
    EXPECT_EQ(phone_.run({"approvals"}).output, "No approvals waiting.\n");
    ASSERT_TRUE(sudo->write(std::string(kPassword) + "\r"));
    EXPECT_EQ(sudo->wait(20s), 0) << sudo->output();
  }

  ASSERT_NO_FATAL_FAILURE(approvePolkit(*user));

  Ran disabled = runProgram(inNamespace({agentProgram(), "disable-sudo"}, rootEnv));
  ASSERT_EQ(disabled.status, 0) << disabled.output;
  EXPECT_NE(disabled.output.find("Done. sudo asks for your password as before.\n"),
            std::string::npos)
      << disabled.output;
  // Every PAM file is as it was; only the one-time backups of the edited
  // files stay behind, holding the files as they were.
  const Snapshot after = snap(inside("/etc/pam.d"));
  for (const auto& [name, entry] : hostPAM) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.contains(name));
    EXPECT_TRUE(after.at(name) == entry) << after.at(name).content;
  }
  for (const auto& [name, entry] : after) {
    if (hostPAM.contains(name)) continue;
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.ends_with(".before-quillmoor"));
    const std::string original = name.substr(0, name.rfind(".before-quillmoor"));
    ASSERT_TRUE(hostPAM.contains(original));
    EXPECT_EQ(entry.content, hostPAM.at(original).content);
  }
  for (const std::string& gone : {paths.configDir, paths.libexecDir, paths.module()}) {
    EXPECT_FALSE(fs::exists(inside(gone))) << gone;
  }
  {
    SCOPED_TRACE("after disable-sudo");
    Result<Process> sudo = startSudo(*user);
    ASSERT_TRUE(sudo) << sudo.error().message();
    ASSERT_TRUE(sudo->waitFor(prompt, 20s)) << sudo->output();
    ASSERT_TRUE(sudo->write(std::string(kPassword) + "\r"));
    EXPECT_EQ(sudo->wait(20s), 0) << sudo->output();
    EXPECT_EQ(phone_.run({"approvals"}).output, "No approvals waiting.\n");
  }
}

}  // namespace
}  // namespace qm::e2e
