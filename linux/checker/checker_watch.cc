/*
 * Each watcher runs one thread that waits for its event, makes at most one callback and ends. The
 * Enter and parent watchers sleep in poll() with a stop descriptor in the set, while the interrupt
 * watcher sleeps in sigwait() and is woken by a signal. The destructors ask for the stop and then
 * join, so whatever a callback captures must outlive the watcher, and a callback must not destroy
 * its own watcher. The free functions compare names and follow parent links supplied by the
 * caller.
 */
#include "linux/checker/checker_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace qm {

std::unique_ptr<EnterWatcher> EnterWatcher::start(const std::string& ttyPath,
                                                  std::function<void()> onEnter) {
  // O_NOCTTY keeps this open from giving the process a controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of programs executed later.
  UniqueFd tty(::open(ttyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!tty) return nullptr;
  std::unique_ptr<EnterWatcher> w(new EnterWatcher());
  int stopFd = w->stop_.fd();
  w->task_ = std::thread([tty = std::move(tty), stopFd, onEnter = std::move(onEnter)] {
    for (;;) {
      struct pollfd p[2] = {{tty.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is looked at before the terminal: when both are ready, the waiting byte stays unread
      // and no callback follows.
      if (p[1].revents != 0) return;
      char c;
      ssize_t n = ::read(tty.get(), &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      if (c == '\n' || c == '\r') {
        onEnter();
        return;
      }
    }
  });
  return w;
}

EnterWatcher::~EnterWatcher() {
  stop_.raise();
  if (task_.joinable()) task_.join();
}

void InterruptWatcher::holdInterrupts() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
}

std::unique_ptr<InterruptWatcher> InterruptWatcher::start(std::function<void()> onInterrupt) {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0) return nullptr;
  // An ignored signal is discarded when sent, so the destructor's own one
  // would never wake the task either.
  if (current.sa_handler == SIG_IGN && (current.sa_flags & SA_SIGINFO) == 0) return nullptr;
  std::unique_ptr<InterruptWatcher> w(new InterruptWatcher());
  w->task_ = std::thread([&stopping = w->stopping_, onInterrupt = std::move(onInterrupt)] {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    int signal = 0;
    while (::sigwait(&interrupt, &signal) != 0) {
    }
    if (!stopping.load()) onInterrupt();
  });
  return w;
}

InterruptWatcher::~InterruptWatcher() {
  // The task is in sigwait or about to be: a SIGINT sent to it alone ends
  // the wait, and the flag tells it that nobody pressed anything.
  stopping_.store(true);
  ::pthread_kill(task_.native_handle(), SIGINT);
  task_.join();
}

ParentWatcher::ParentWatcher(pid_t parent, std::function<pid_t()> currentParent,
                             std::function<void()> onGone) {
  int stopFd = stop_.fd();
  task_ = std::thread([=, currentParent = std::move(currentParent), onGone = std::move(onGone)] {
    for (;;) {
      struct pollfd p {
        stopFd, POLLIN, 0
      };
      // Zero means a full interval passed without a stop, so the first comparison comes 250 ms
      // after the start. An interrupted wait begins a new full interval.
      int n = ::poll(&p, 1, static_cast<int>(kInterval.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n != 0) return;
      if (currentParent() != parent) {
        onGone();
        return;
      }
    }
  });
}

ParentWatcher::~ParentWatcher() {
  stop_.raise();
  if (task_.joinable()) task_.join();
}

bool isRemoteLoginServer(std::string_view command) {
  // Short command names, which the kernel cuts at 15 bytes.
  static constexpr std::string_view kServers[] = {
      "sshd",       "sshd-auth", "sshd-session", "mosh-server", "dropbear",     "tinysshd",
      "lshd",       "xrdp",      "xrdp-sesman",  "telnetd",     "in.telnetd",   "rlogind",
      "in.rlogind", "rshd",      "in.rshd",      "etserver",    "shellinaboxd", "ttyd"};
  return std::find(std::begin(kServers), std::end(kServers), command) != std::end(kServers);
}

bool remoteAncestor(pid_t pid, const std::function<Result<ParentInfo>(pid_t)>& parentOf) {
  // The step limit ends the walk even if the reported parents form a loop.
  for (int i = 0; i < 64 && pid > 1; ++i) {
    auto info = parentOf(pid);
    if (!info) return false;
    if (isRemoteLoginServer(info->command)) return true;
    pid = info->ppid;
  }
  return false;
}

bool underEmulator(std::string_view executable) {
  size_t slash = executable.rfind('/');
  // For "/opt/qemu-tools/sudo" the base is "sudo", so a folder's name can't match; without a slash
  // the whole string is compared.
  std::string_view base =
      slash == std::string_view::npos ? executable : executable.substr(slash + 1);
  return base == "rosetta" || base.starts_with("qemu-");
}

}  // namespace qm
