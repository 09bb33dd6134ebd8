/*
 * Runs both ends of the agent's local control socket, along with the agent operations behind its
 * commands. serveControl accepts connections in a poll loop and gives each accepted one a worker
 * thread, which reads one request, has it carried out and writes one answer; an approval takes
 * over its connection instead. On the other end, callAgent finds the socket by the same path rule,
 * sends a request and turns an error in the answer into a failed Result. Device and password data
 * live in state_, which is read and changed under mu_ because workers run side by side. Stopping
 * must join the workers before serveControl returns, since they hold references to the agent.
 */
#include "linux/agent/control.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <thread>

#include "base/brand.h"
#include "base/fs.h"
#include "base/stop_signal.h"
#include "base/text.h"
#include "core/signing.h"
#include "core/state.h"
#include "core/wait.h"
#include "linux/agent/approvals.h"

namespace qm {

// Doubles as a marker: callAgentAt returns it when it can't connect, and callAgent tests for it to
// decide whether to add the socket path to the message.
const Error errAgentNotRunning = Error::make(
    "the agent isn't running. Start it with `systemctl --user start " +
    std::string(Brand::programName) + "` (or `" + std::string(Brand::programName) + " run`)");

namespace {

constexpr Duration kRequestDeadline = std::chrono::seconds(15);
constexpr Duration kConnectTimeout = std::chrono::seconds(3);
constexpr Duration kCallDeadline = std::chrono::seconds(20);
// A pause after a failed accept, so that running out of descriptors does
// not spin.
constexpr Duration kAcceptPause = std::chrono::milliseconds(100);

// Gives "" for an unset variable, so a variable set to nothing counts as unset wherever this is
// used.
std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The default for err is read at the call, so call this straight after the failed system call,
// before anything else can change errno.
Error errnoError(std::string_view what, int err = errno) {
  return Error::make(std::string(what) + ": " + std::strerror(err));
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below the array's, because the zero byte that ends the path comes from the
  // zeroed struct. With Linux's 108-byte sun_path, 107 bytes fit and 108 are refused rather than
  // cut short.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Error::make("listening on " + path + ": not a usable socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Rounds up, so a wait of 0.4 ms becomes 1 and not 0, which would make poll return at once. The
// clamp keeps negative values from meaning "wait forever" and large ones within int.
int pollMillis(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1'000'000));
}

}  // namespace

std::string controlSocketPath() {
  const std::string configured = getenv((std::string(envPrefix) + "CONFIG_DIR").c_str());
  const std::string runtime = getenv("XDG_RUNTIME_DIR");
  if (configured.empty() && !runtime.empty()) {
    return runtime + "/" + std::string(Brand::programName) + ".sock";
  }
  return configDir() + "/agent.sock";
}

// --- The agent's operations ---------------------------------------------------

Agent::Invite Agent::pairInvite() {
  Authenticator::Pairing pairing = auth_.startPairing();
  PairingInvite invite;
  {
    std::lock_guard<std::mutex> lock(mu_);
    invite.machineId = state_.machineId;
    invite.machineName = state_.machineName;
    invite.platform = "Linux";
    invite.relay = state_.relayURL();
    invite.token = pairing.token;
    invite.wantsPasswordKey = screen_.needsPassword();
  }
  Invite answer{invite.url(), pairing.expires};
  // The URL has to be built before this point, as it is made from the invite. The token was copied
  // into the invite, so both copies need wiping.
  secureClear(invite.token);
  secureClear(pairing.token);
  return answer;
}

// Copies what state_ holds in one go under mu_, then asks for pairing, lock state and the keyring
// after letting go, so those calls don't hold up other users of mu_. A lock state that can't be
// read fills lockError and doesn't fail the whole status.
statusInfo Agent::status() {
  statusInfo info;
  size_t sealedCount = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    info.relay = state_.relayURL();
    info.screen = screen_.name();
    info.passwordNeeded = screen_.needsPassword();
    info.machineName = state_.machineName;
    info.machineId = state_.machineId;
    info.relayStatus = relayStatus_;
    info.approvalWait = approvalWaitLocked();
    for (const PairedDevice& d : state_.devices) {
      deviceInfo di;
      di.id = d.id;
      di.name = d.name;
      di.key = keyFingerprint(d.publicKey);
      di.pairedAt = d.pairedAt;
      di.lastUsedAt = d.lastUsedAt;
      di.passwordSealed = state_.sealedPasswords.count(d.id) != 0;
      di.openedSealed = d.openedSealed;
      info.devices.push_back(std::move(di));
    }
    // Carried out of the locked block because state_ may not be read after it.
    sealedCount = state_.sealedPasswords.size();
  }
  info.pairing = auth_.pairingActive();
  if (auto locked = screen_.isLocked()) {
    info.locked = *locked;
  } else {
    info.lockError = locked.error().message();
  }
  if (info.passwordNeeded) {
    info.passwordInKeyring = passwords_.load().has_value();
    // Either place is enough: with nothing in the keyring and two sealed copies, passwordSaved is
    // true while passwordInKeyring stays false.
    info.passwordSaved = info.passwordInKeyring || sealedCount > 0;
  }
  return info;
}

Approvers Agent::approvers() {
  std::lock_guard<std::mutex> lock(mu_);
  Approvers list;
  list.machineId = state_.machineId;
  list.machineName = state_.machineName;
  for (const PairedDevice& d : state_.devices) {
    list.devices.push_back(Approver{d.id, "", d.name, d.publicKey, d.pairedAt});
  }
  return list;
}

// Takes passwordMu_ first and mu_ second, inside removeDevice; code that needs both must keep that
// order or risk a deadlock. passwordMu_ stays held until the plain copy is dropped, so no other
// holder of it gets in between the removal and the drop.
Result<PairedDevice> Agent::unpair(std::string_view nameOrId) {
  std::lock_guard<std::mutex> passwordLock(passwordMu_);
  auto removed = removeDevice(nameOrId);
  if (!removed) return removed.error();
  if (removed->second) dropPlainCopy();
  return std::move(removed->first);
}

// Looks for the device in three passes, by id, by key fingerprint and by name ignoring case, each
// tried only when the ones before found nothing. The bool returned is allOpened's answer for the
// devices that remain. It locks mu_ itself, so the caller must not hold it.
Result<std::pair<PairedDevice, bool>> Agent::removeDevice(std::string_view nameOrId) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<size_t> matches;
  // An exact id names one device even when another's name is that text.
  for (size_t i = 0; i < state_.devices.size(); ++i) {
    if (state_.devices[i].id == nameOrId) matches.push_back(i);
  }
  // So is the key fingerprint that status shows beside each name: the one
  // way to tell apart two phones of the same name there.
  for (size_t i = 0; i < state_.devices.size() && matches.empty(); ++i) {
    if (keyFingerprint(state_.devices[i].publicKey) == nameOrId) matches.push_back(i);
  }
  if (matches.empty()) {
    for (size_t i = 0; i < state_.devices.size(); ++i) {
      // Collects every match rather than stopping at the first, so that two phones named "Ada" and
      // "ada" make the request ambiguous and neither is removed.
      if (equalFold(state_.devices[i].name, nameOrId)) matches.push_back(i);
    }
  }
  if (matches.empty()) return Error::make("no paired device called " + escapeQuoted(nameOrId));
  if (matches.size() > 1) {
    return Error::make("several devices are called " + escapeQuoted(nameOrId) +
                       "; use the key that `" + std::string(Brand::programName) +
                       " status` shows beside each");
  }
  // A copy, because the erase below destroys the element while its id is still needed for the
  // sealed password and the whole device for the caller.
  PairedDevice removed = state_.devices[matches[0]];
  state_.devices.erase(state_.devices.begin() + static_cast<ptrdiff_t>(matches[0]));
  state_.sealedPasswords.erase(removed.id);
  if (Status s = saveLocked(); !s) return s.error();
  // Worked out after the erase, since taking away one phone can change the answer for the rest.
  return std::make_pair(std::move(removed), allOpened(state_));
}

// --- Serving ------------------------------------------------------------------

ControlResponse control(Agent& agent, ControlRequest& request) {
  ControlResponse answer;
  const std::string& command = request.command;
  // Starts from an empty answer so that an error never travels with fields of a half-made success.
  // An answer whose error is empty counts as success, which is all that cancel-pair and unpair
  // send back.
  const auto failed = [&](const Error& e) {
    answer = ControlResponse{};
    answer.error = e.message();
  };
  if (command == "status") {
    answer.status = agent.status();
  } else if (command == "pair") {
    Agent::Invite invite = agent.pairInvite();
    answer.invite = std::move(invite.url);
    answer.expires = invite.expires;
  } else if (command == "cancel-pair") {
    agent.auth().cancelPairing();
  } else if (command == "unpair") {
    auto removed = agent.unpair(request.argument);
    if (!removed) {
      failed(removed.error());
    } else {
      agent.log("Removed " + removed->name);
    }
  } else if (command == "set-wait") {
    auto seconds = parseApprovalWait(request.argument);
    // A value that doesn't parse and one that the agent refuses end up in the same Status, so one
    // check below reports both.
    Status set = seconds ? agent.setApprovalWait(*seconds) : Status(seconds.error());
    if (!set) {
      failed(set.error());
    } else {
      answer.message =
          "sudo and polkit now wait " + describeApprovalWait(*seconds) + " for your iPhone.";
    }
  } else if (command == "set-password") {
    // The password is moved out of the request, which is why control takes it by non-const
    // reference. Don't read request.argument after this.
    SecretString password(std::move(request.argument));
    secureClear(request.argument);
    auto saved = agent.setPassword(password);
    if (!saved) {
      failed(saved.error());
    } else {
      answer.message = std::move(*saved);
      agent.log("Saved a new password");
    }
  } else if (command == "forget-password") {
    if (Status s = agent.forgetPassword(); !s) {
      failed(s.error());
    } else {
      agent.log("Removed the saved password");
    }
  } else if (command == "approvers") {
    answer.approvers = agent.approvers();
  } else {
    failed(Error::make("unknown command " + command));
  }
  return answer;
}

namespace {

// Handles one request per connection. A request that can't be read ends it without an answer.
void serveConnection(Agent& agent, ControlConnection& conn) {
  conn.setDeadline(kRequestDeadline);
  auto request = conn.read<ControlRequest>();
  if (!request) return;
  // Must branch off before control(), which has no such command and only returns a single answer;
  // serveApproval gets the connection itself.
  if (request->command == "approval") {
    agent.serveApproval(conn, request->approval);
    return;
  }
  ControlResponse answer = control(agent, *request);
  secureClear(request->argument);
  (void)conn.writeLine(answer.toJSON());
}

// Connections being served, so that stopping can interrupt and wait for
// them.
class Workers {
 public:
  void start(Agent& agent, UniqueFd fd) {
    auto w = std::make_unique<Worker>();
    w->conn = std::make_unique<ControlConnection>(std::move(fd));
    // Stays valid while the thread runs: the Worker is on the heap, and moving its unique_ptr
    // between lists doesn't move it. It is deleted only after a join.
    Worker* raw = w.get();
    w->thread = std::thread([&agent, raw] {
      serveConnection(agent, *raw->conn);
      {
        // Closes the connection now rather than at the next reap.
        std::lock_guard<std::mutex> lock(raw->mu);
        // Under the worker's mutex because stopAll may be about to interrupt this same connection
        // from another thread.
        raw->conn.reset();
      }
      // Set last, so that reap's join on a finished worker waits only for the thread to exit, not
      // for a client.
      raw->done = true;
    });
    std::lock_guard<std::mutex> lock(mu_);
    workers_.push_back(std::move(w));
  }
  // The workers still serving.
  size_t busy() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& w : workers_) n += w->done ? 0 : 1;
    return n;
  }
  // Joins the workers that have finished.
  void reap() {
    // Finished workers are moved out under mu_ and joined after it is released, so the lock is
    // never held during a join.
    std::list<std::unique_ptr<Worker>> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : finished) w->thread.join();
  }
  void stopAll() {
    std::list<std::unique_ptr<Worker>> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(workers_);
    }
    // Interrupts every connection before joining any thread, so the workers wind down together and
    // their waits don't add up.
    for (auto& w : all) {
      std::lock_guard<std::mutex> lock(w->mu);
      if (w->conn) w->conn->interrupt();
    }
    for (auto& w : all) w->thread.join();
  }

 private:
  struct Worker {
    std::mutex mu;
    std::unique_ptr<ControlConnection> conn;  // GUARDED_BY(mu) once the thread runs
    std::thread thread;
    // Atomic because the worker sets it without mu_, while busy and reap read it from the
    // accepting thread.
    std::atomic<bool> done{false};
  };
  std::mutex mu_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace

// Blocks until stop is requested, then returns ok; only a failure to set up the socket returns an
// error. Once workers can exist, leave the loop by break and not by return, because destroying a
// std::thread that was not joined ends the process.
Status serveControl(Agent& agent, std::stop_token stop) {
  const std::string path = controlSocketPath();
  auto addr = socketAddress(path);
  if (!addr) return addr.error();
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) {
    if (Status s = RealFileSystem::instance().mkdirAll(dir, 0700); !s) return s.error();
  }
  ::unlink(path.c_str());  // a socket left by an earlier run

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return errnoError("listening on " + path);
  // bind creates the socket file and fails if the path already exists, so the unlink has to come
  // first.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return errnoError("listening on " + path);
  }
  if (::chmod(path.c_str(), 0600) != 0) return errnoError("chmod " + path);

  StopSignal stopped;
  // Turns the stop request into a readable descriptor, since poll can't watch a stop_token.
  // Declared after stopped so that it is unregistered before stopped is destroyed; a request made
  // earlier runs the callback at once.
  std::stop_callback onStop(stop, [&stopped] { stopped.raise(); });

  const uid_t self = ::geteuid();
  std::set<uid_t> refused;
  Workers workers;
  bool full = false;
  for (;;) {
    // Runs once per turn of the loop, so finished threads are joined when the next connection
    // arrives or at the stop.
    workers.reap();
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      agent.log("Control socket: " + errnoError("poll").message());
      continue;
    }
    // Checked before accepting, so a client still queued when the stop comes is not served.
    if (fds[1].revents != 0 || stop.stop_requested()) break;
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      agent.log("Control socket: " + errnoError("accept").message());
      // Waits on the stop descriptor instead of sleeping, so a stop cuts the pause short and the
      // poll at the top then sees it.
      pollfd pause{stopped.fd(), POLLIN, 0};
      ::poll(&pause, 1, pollMillis(kAcceptPause));
      continue;
    }
    // The checker runs as root; nobody else but this user may drive the
    // agent, whatever the socket file's mode.
    auto peer = peerUid(fd.get());
    if (!peer || (*peer != self && *peer != 0)) {
      // A peer whose uid can't be read is logged as uid_t(-1), 4294967295, and like other refused
      // uids only the first time. Leaving the turn closes the connection through fd.
      const uid_t who = peer ? *peer : static_cast<uid_t>(-1);
      if (refused.insert(who).second) {
        agent.log("Control socket: refused a connection from uid " + std::to_string(who));
      }
      continue;
    }
    // Only this user and root get here, but a runaway script of the user's
    // must not make the agent start threads without end.
    if (workers.busy() >= kMaxControlConnections) {
      // Logged once per full spell: full stays set while newcomers are turned away and is cleared
      // when one is let in again.
      if (!full) {
        agent.log("Control socket: " + std::to_string(kMaxControlConnections) +
                  " connections are open; closing new ones until one ends");
      }
      full = true;
      continue;
    }
    full = false;
    workers.start(agent, std::move(fd));
  }
  listener.reset();
  workers.stopAll();
  return ok();
}

// --- The client -----------------------------------------------------------------

Result<ControlResponse> callAgent(std::string_view command, std::string_view argument,
                                  const std::optional<Approval>& approval) {
  const std::string path = controlSocketPath();
  auto answer = callAgentAt(path, command, argument, approval);
  // Answers and all other errors pass through unchanged, including those the agent itself
  // reported.
  if (answer || !answer.error().is(errAgentNotRunning)) return answer;
  // An agent may well run, started with other variables: say which socket
  // was tried and why there.
  const std::string config = std::string(envPrefix) + "CONFIG_DIR";
  std::string origin;
  // Must test the variables in the same order as controlSocketPath, or the message would name the
  // wrong origin for the path.
  if (!getenv(config.c_str()).empty()) {
    origin = "the one in $" + config;
  } else if (!getenv("XDG_RUNTIME_DIR").empty()) {
    origin = "the one in $XDG_RUNTIME_DIR";
  } else {
    origin = "the configuration folder's, as neither $" + config + " nor $XDG_RUNTIME_DIR is set";
  }
  return Error::withCause(errAgentNotRunning.message() + ". Nothing answers on " + path + ", " +
                              origin +
                              "; an agent started with other values of these listens "
                              "elsewhere",
                          errAgentNotRunning);
}

Result<ControlResponse> callAgentAt(const std::string& socketPath, std::string_view command,
                                    std::string_view argument,
                                    const std::optional<Approval>& approval) {
  auto connected = UnixConnection::connect(socketPath, kConnectTimeout);
  // Whatever made connecting fail is replaced by this one error, which callAgent recognises.
  if (!connected) return errAgentNotRunning;
  ControlConnection conn(std::move(*connected));
  conn.setDeadline(kCallDeadline);
  ControlRequest request{std::string(command), std::string(argument), approval};
  std::string json = request.toJSON();
  // The argument may be a password, so it is wiped once it is in the JSON, and the JSON once it is
  // written. That happens before the write is checked, so a failed write leaves neither behind.
  secureClear(request.argument);
  Status written = conn.writeLine(json);
  secureClear(json);
  if (!written) return written.error();
  auto answer = conn.read<ControlResponse>();
  if (!answer) return answer.error();
  // A command that the agent refused arrives as a well-formed answer; this makes it an error, so a
  // caller that gets a value knows the command succeeded.
  if (!answer->error.empty()) return Error::make(answer->error);
  return answer;
}

}  // namespace qm
