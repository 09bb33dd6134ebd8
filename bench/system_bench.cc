// qm-system-bench: what a user feels, measured on the built programs as
// processes on loopback, each figure beside the thing it should be compared
// with, taken in turns in the same run so that a busy machine slows both:
//
//   - the checker's start to exit (`quillmoor-agent pam --check`) beside
//     qm-checker-baseline, a C program that opens the system log and reads
//     the same approvers file, and beside the same program doing nothing
//     (`quillmoor-agent --version`), which is what loading it costs;
//   - the checker's start to the notification at the relay (PAM service
//     polkit-1; the relay hands each push to a web hook served here);
//   - a phone's hello, and hello + signed status command, through the relay,
//     beside the relay's own health answer;
//   - the agent's processor time per hello + command;
//   - the agent's resident memory when idle, after start and after the runs.
//
//   qm-system-bench [--runs N]    (default 200)
//
// The build folder is the one this program was built in, or $QM_BUILD_DIR.
// The programs keep their files in a temporary folder in memory (/dev/shm,
// unless TMPDIR names another): the agent saves its state, with a flush to
// stable storage, after every command (it records when the phone was last
// used), and the disk's flush is not what this measures.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppCore/phone.h"
#include "AppCore/relay_client.h"
#include "base/fd.h"
#include "e2e/harness.h"

namespace qm::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// A push token the phone presents in its hello, so that the agent asks the
// relay to notify it.
const std::string kPushToken(64, 'a');

struct Figures {
  std::vector<double> values;  // milliseconds
  void add(Clock::duration d) { values.push_back(Ms(d).count()); }
  double at(double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
  }
};

void row(const std::string& what, Figures& f, const std::string& note = {}) {
  std::printf("%-58s %9.2f ms %9.2f ms %6zu  %s\n", what.c_str(), f.at(0.5), f.at(0.9),
              f.values.size(), note.c_str());
}

void heading() { std::printf("%-58s %12s %12s %6s\n", "", "median", "p90", "runs"); }

// Starts `argv` with standard output and error on /dev/null and the given
// environment; the pid, or -1.
pid_t spawnQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Receives the relay's pushes: each POST's arrival time is recorded, and a
// waiter is woken.
class PushHook {
 public:
  Status start() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return Error::make("the push hook couldn't listen: " + std::string(std::strerror(errno)));
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    return ok();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/push"; }

  // The arrival of the next push after `since`, or none within `limit`.
  std::optional<Clock::time_point> waitAfter(Clock::time_point since, Millis limit) {
    std::unique_lock lock(mu_);
    bool came = cv_.wait_for(lock, limit, [&] { return last_ && *last_ >= since; });
    return came ? last_ : std::nullopt;
  }

 private:
  void serve(const std::stop_token& stop) {
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
    std::vector<std::string> pending{""};
    while (!stop.stop_requested()) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds.push_back({c, POLLIN, 0});
          pending.emplace_back();
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[8192];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
          --i;
          continue;
        }
        pending[i].append(buf, static_cast<size_t>(n));
        while (takeRequest(pending[i])) {
          {
            std::lock_guard lock(mu_);
            last_ = Clock::now();
          }
          cv_.notify_all();
          static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          (void)!::write(fds[i].fd, kOk, sizeof kOk - 1);
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  // Takes one whole request (head and body) off the front of `data`.
  static bool takeRequest(std::string& data) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    std::string head = data.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (size_t at = head.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    if (data.size() < end + 4 + length) return false;
    data.erase(0, end + 4 + length);
    return true;
  }

  UniqueFd listener_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> last_;
  std::jthread thread_;
};

// One GET /healthz on a new connection, as a phone's request makes one.
bool healthz(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  static const char kGet[] =
      "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd.get(), kGet, sizeof kGet - 1) != sizeof kGet - 1) return false;
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  return answer.starts_with("HTTP/1.1 200");
}

// Processor time the process's live threads have run so far, in
// nanoseconds, as the scheduler counts it (exact, where the clock ticks of
// /proc/PID/stat are 10 ms each).
long long runNanoseconds(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long ran = 0;
    if (in >> ran) total += ran;
  }
  return total;
}

// Context switches of the process's live threads so far: hand-offs between
// threads cost the agent processor time of their own.
long contextSwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::atol(line.c_str() + 24);
      if (line.starts_with("nonvoluntary_ctxt_switches:")) total += std::atol(line.c_str() + 27);
    }
  }
  return total;
}

// The process's resident memory in kB: all of it, and the part that is its
// own (anonymous: heap, stacks, relocated data) rather than program text
// and libraries, which every process running them shares.
struct Resident {
  long totalKB = -1;
  long ownKB = -1;
};
Resident resident(pid_t pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Rss:")) r.totalKB = std::atol(line.c_str() + 4);
    if (line.starts_with("Anonymous:")) r.ownKB = std::atol(line.c_str() + 10);
  }
  return r;
}

void memoryRow(const std::string& what, Resident r) {
  std::printf("%-58s %9.1f MB %9.1f MB of it the agent's own\n", what.c_str(),
              static_cast<double>(r.totalKB) / 1024, static_cast<double>(r.ownKB) / 1024);
}

std::string userName() {
  passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

int fail(const std::string& what) {
  std::cerr << "qm-system-bench: " << what << "\n";
  return 1;
}

int run(int runs) {
  const std::string baseline = buildDir() + "/bench/qm-checker-baseline";
  TempDir dir;
  const std::string approversPath = dir / "approvers.json";
  std::vector<std::string> checkerEnv = {"PATH=/usr/bin:/bin",
                                         "PAM_TYPE=auth",
                                         "PAM_USER=" + userName(),
                                         "PAM_SERVICE=polkit-1",
                                         "PAM_TTY=",
                                         "PAM_RHOST=",
                                         "PAM_RUSER="};

  // The whole system: a relay whose per-address and per-computer limits
  // are lifted (every request here comes from one address to one computer,
  // which would otherwise be what this measures), an agent, and a phone
  // paired through the relay that presents a push token.
  PushHook hook;
  if (Status s = hook.start(); !s) return fail(s.error().message());
  Relay relay(dir.path(),
              {"--push-sink", "webhook", "--webhook-url", hook.url(), "--notify-rate", "100000",
               "--connect-rate", "100000", "--connect-burst", "100000", "--request-rate", "100000",
               "--request-burst", "100000", "--machine-request-rate", "100000",
               "--machine-request-burst", "100000"});
  if (Status s = relay.start(); !s) return fail(s.error().message());
  std::filesystem::create_directory(dir / "agent");
  ::chmod((dir / "agent").c_str(), 0700);
  Agent agent(dir / "agent", relay.url());
  if (Status s = agent.start(); !s) return fail(s.error().message());
  Result<std::string> link = agent.invite();
  Result<PairingInvite> invite =
      link ? phone::readInvite(*link) : Result<PairingInvite>(link.error());
  Result<phone::Phone> phone = phone::Phone::create("BENCH-PHONE", "Bench iPhone", false);
  if (!invite || !phone) return fail("couldn't make the phone");
  phone::RelayClient client(*invite);
  if (auto paired = client.pair(*invite, phone->deviceId(), phone->deviceName(), phone->publicKey(),
                                std::nullopt);
      !paired) {
    return fail("pairing: " + paired.error().message());
  }
  if (auto hello = client.hello(phone->deviceId(), kPushToken, std::nullopt); !hello) {
    return fail("hello: " + hello.error().message());
  }
  Result<ControlResponse> approvers = agent.control("approvers");
  if (!approvers || !approvers->approvers) return fail("the agent gave no approvers");
  std::ofstream(approversPath) << approvers->approvers->hashed().toIndentedJSON();
  ::chmod(approversPath.c_str(), 0644);
  std::this_thread::sleep_for(1s);
  const Resident fresh = resident(agent.process().pid());

  heading();

  // 1. Start-up, in turns.
  {
    Figures c, bare, checker;
    const std::vector<std::string> cArgs = {baseline, approversPath};
    const std::vector<std::string> bareArgs = {agentProgram(), "--version"};
    const std::vector<std::string> checkArgs = {agentProgram(), "pam", "--check", "--approvers",
                                                approversPath};
    for (int i = 0; i < runs; ++i) {
      for (auto [args, figures] :
           {std::pair{&cArgs, &c}, std::pair{&bareArgs, &bare}, std::pair{&checkArgs, &checker}}) {
        auto t0 = Clock::now();
        pid_t pid = spawnQuiet(*args, checkerEnv);
        if (pid < 0 || waitExit(pid) != 0) return fail("couldn't run " + (*args)[0]);
        figures->add(Clock::now() - t0);
      }
    }
    auto times = [&](Figures& f) {
      return "x" + std::to_string(f.at(0.5) / c.at(0.5)).substr(0, 4) + " the C program";
    };
    row("C program: open the log, read the approvers file", c);
    row("the agent's program doing nothing (--version)", bare, times(bare));
    row("checker start to exit (pam --check)", checker, times(checker));
  }

  // 2. The checker's start to the relay's notification.
  {
    Figures notified;
    const std::vector<std::string> args = {agentProgram(),  "pam",      "--approvers",
                                           approversPath,   "--socket", agent.socketPath(),
                                           "--allow-remote"};
    int missed = 0;
    for (int i = 0; i < runs / 4 + 1; ++i) {
      auto t0 = Clock::now();
      pid_t pid = spawnQuiet(args, checkerEnv);
      if (pid < 0) return fail("couldn't start the checker");
      std::optional<Clock::time_point> at = hook.waitAfter(t0, 5s);
      if (at) {
        notified.add(*at - t0);
      } else {
        ++missed;
      }
      ::kill(pid, SIGTERM);
      waitExit(pid);
    }
    row("checker start to the notification at the relay", notified,
        missed != 0 ? std::to_string(missed) + " never notified" : "");
  }

  // 3. Round trips through the relay, and the agent's processor time.
  {
    Figures health, hello, command;
    const pid_t agentPid = agent.process().pid();
    int pairs = 0;
    const long switchesBefore = contextSwitches(agentPid);
    long long ran = 0;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      if (!healthz(relay.port())) return fail("the relay's health answer failed");
      health.add(Clock::now() - t0);

      const long long ranBefore = runNanoseconds(agentPid);
      auto t1 = Clock::now();
      Result<HelloResponse> h = client.hello(phone->deviceId(), kPushToken, std::nullopt);
      auto t2 = Clock::now();
      if (!h) return fail("hello: " + h.error().message());
      Result<CommandRequest> request = phone->command("status", *h);
      if (!request) return fail("status: " + request.error().message());
      auto t3 = Clock::now();
      Result<CommandResponse> r = client.send(*request, client.commandTimeout);
      auto t4 = Clock::now();
      if (!r || !r->ok) return fail("status command failed");
      ran += runNanoseconds(agentPid) - ranBefore;
      ++pairs;
      hello.add(t2 - t1);
      command.add((t2 - t1) + (t4 - t3));
    }
    row("relay health answer (new connection)", health);
    row("phone hello through the relay", hello);
    row("phone hello + status command through the relay", command);
    const long switches = contextSwitches(agentPid) - switchesBefore;
    std::printf("%-58s %9.0f us %12s %6d  %s\n", "agent processor time per hello + command",
                static_cast<double>(ran) / pairs / 1e3, "", pairs, "(total over the runs / runs)");
    std::printf("%-58s %12.1f %12s %6d\n", "agent context switches per hello + command",
                static_cast<double>(switches) / pairs, "", pairs);
  }

  // 4. The agent's memory, idle: just started (connected, one phone
  // paired), and after all of the above.
  std::this_thread::sleep_for(2s);
  memoryRow("agent resident memory, idle after start", fresh);
  memoryRow("agent resident memory, idle after the runs", resident(agent.process().pid()));
  return 0;
}

}  // namespace
}  // namespace qm::e2e

int main(int argc, char** argv) {
  int runs = 200;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: qm-system-bench [--runs N]\n";
      return 2;
    }
  }
  if (runs < 1) {
    std::cerr << "qm-system-bench: --runs wants a positive number\n";
    return 2;
  }
  if (std::getenv("QM_BUILD_DIR") == nullptr) {
    // This program lives in <build>/bench.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    ::setenv("QM_BUILD_DIR", self.c_str(), 1);
  }
  if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  signal(SIGPIPE, SIG_IGN);
  return qm::e2e::run(runs);
}
