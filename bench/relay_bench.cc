// qm-relay-bench: how the relay holds up with many computers connected.
// It starts the relay program, opens N idle computer connections from
// several loopback source addresses (in child processes, so that the
// relay's descriptors are the only ones it counts), then has M phones send
// hellos through the relay to computers that answer at once, and the same
// requests to a direct echo server. It prints one table: memory per idle
// computer, forwarded requests per second, the relay's CPU time per
// forwarded request and the latency the relay adds (p50/p99).
//
//   qm-relay-bench --relay PATH [--computers N] [--phones M] [--requests R]
//                  [--processes P] [--plain-relay]
//
// --plain-relay passes the relay only the options every version knows,
// for measuring an older build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::string relay;
  int computers = 1000;
  int phones = 4;
  int requests = 2000;  // per phone
  int processes = 0;    // 0: one per 15,000 computers
  bool plainRelay = false;
};

// Computers per loopback source address: below the ephemeral port range.
constexpr int kPerSource = 20000;
const char* const kSecret = "benchSecretbenchSecretbenchSecretbenchSecre";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "qm-relay-bench: %s\n", why.c_str());
  std::exit(1);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A blocking TCP connection to 127.0.0.1:port from `source`; -1 on failure.
int connectFrom(const std::string& source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from fd into buf until it holds `marker`; false on EOF or error.
bool readUntil(int fd, std::string& buf, std::string_view marker) {
  char chunk[4096];
  while (buf.find(marker) == std::string::npos) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads one HTTP message (header and a Content-Length body) from fd into
// buf; the size of the header and of the body, or {0, 0} when the
// connection broke first.
std::pair<size_t, size_t> readMessage(int fd, std::string& buf) {
  if (!readUntil(fd, buf, "\r\n\r\n")) return {0, 0};
  size_t end = buf.find("\r\n\r\n") + 4;
  // Header names in any case: a balancer in front may write them in lower
  // case.
  std::string head = buf.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t length = 0;
  if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
    length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  while (buf.size() < end + length) {
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {0, 0};
    buf.append(chunk, static_cast<size_t>(n));
  }
  return {end, length};
}

std::string upgradeRequest(const std::string& machineId) {
  return "GET /v1/agent/" + machineId +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Authorization: Bearer " +
         std::string(kSecret) + "\r\n\r\n";
}

// A client's WebSocket frame: FIN, the opcode, masked (with a zero mask,
// which is as valid as any).
std::string clientFrame(int opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f.append(4, '\0');
  f += payload;
  return f;
}

// Takes one whole server frame off the front of buf.
bool takeFrame(std::string& buf, int& opcode, std::string& payload) {
  if (buf.size() < 2) return false;
  auto b = [&](size_t i) { return static_cast<uint8_t>(buf[i]); };
  size_t len = b(1) & 0x7f;
  size_t at = 2;
  if (len == 126) {
    if (buf.size() < 4) return false;
    len = (size_t{b(2)} << 8) | b(3);
    at = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
    at = 10;
  }
  if (buf.size() < at + len) return false;
  opcode = b(0) & 0x0f;
  payload = buf.substr(at, len);
  buf.erase(0, at + len);
  return true;
}

// Connects one computer; the descriptor, or -1.
int connectComputer(const std::string& source, uint16_t port, const std::string& machineId) {
  int fd = connectFrom(source, port);
  if (fd < 0) return -1;
  std::string buf;
  if (!writeAll(fd, upgradeRequest(machineId)) || !readUntil(fd, buf, "\r\n\r\n") ||
      buf.compare(0, 12, "HTTP/1.1 101") != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string sourceAddress(int index) {
  int n = 2 + index / kPerSource;
  return "127.0.1." + std::to_string(n);
}

// A child process: opens computers [first, first + count), reports how many
// are connected on `report`, then keeps them alive (a ping every 20 s, as
// the agent does) until it is killed.
[[noreturn]] void holdComputers(int first, int count, uint16_t port, int report) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  // Handshakes go out in batches, so that the relay has many to work on.
  constexpr int kBatch = 64;
  for (int i = first; i < first + count; i += kBatch) {
    std::vector<int> batch;
    for (int j = i; j < std::min(i + kBatch, first + count); ++j) {
      int fd = connectFrom(sourceAddress(j), port);
      if (fd < 0) continue;
      if (!writeAll(fd, upgradeRequest("bench-" + std::to_string(j)))) {
        ::close(fd);
        continue;
      }
      batch.push_back(fd);
    }
    for (int fd : batch) {
      std::string buf;
      if (readUntil(fd, buf, "\r\n\r\n") && buf.compare(0, 12, "HTTP/1.1 101") == 0) {
        fds.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  int connected = static_cast<int>(fds.size());
  writeAll(report, std::string_view(reinterpret_cast<const char*>(&connected), sizeof connected));
  ::close(report);
  const std::string ping = clientFrame(1, "ping");
  for (;;) {
    for (int fd : fds) {
      writeAll(fd, ping);
      char drain[256];
      while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(20));
  }
}

// A computer that answers every request at once, on a thread of its own.
void echoComputer(int fd, std::atomic<bool>& stop) {
  std::string buf;
  char chunk[16384];
  while (!stop) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    int opcode = 0;
    std::string payload;
    std::string out;
    while (takeFrame(buf, opcode, payload)) {
      if (opcode == 9) {
        out += clientFrame(10, payload);
        continue;
      }
      size_t at = payload.find("\"id\":\"");
      if (opcode != 1 || at == std::string::npos) continue;
      at += 6;
      std::string id = payload.substr(at, payload.find('"', at) - at);
      out += clientFrame(1, R"({"id":")" + id + R"(","status":200,"body":"{\"nonce\":\"n\"}"})");
    }
    if (!out.empty() && !writeAll(fd, out)) return;
  }
}

// A direct echo server on `listener`: each connection answers every request
// with the answer the echo computers give.
void echoServer(int listener, std::atomic<bool>& stop) {
  std::vector<std::thread> threads;
  while (!stop) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    threads.emplace_back([fd] {
      std::string buf;
      for (;;) {
        auto [end, length] = readMessage(fd, buf);
        if (end == 0) break;
        buf.erase(0, end + length);
        std::string body = R"({"nonce":"n"})";
        if (!writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body)) {
          break;
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
}

// One phone: `count` hellos to `path` over keep-alive connections to
// `port`; the latency of each in microseconds.
std::vector<double> phone(uint16_t port, const std::string& path, int count, int& failures) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(count));
  const std::string body = R"({"deviceId":"bench-phone"})";
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = -1;
  std::string buf;
  for (int i = 0; i < count; ++i) {
    auto start = SteadyClock::now();
    bool done = false;
    for (int attempt = 0; attempt < 2 && !done; ++attempt) {
      if (fd < 0) {
        fd = connectFrom("127.0.0.1", port);
        buf.clear();
      }
      if (fd < 0) break;
      auto [end, length] =
          writeAll(fd, request) ? readMessage(fd, buf) : std::pair<size_t, size_t>();
      if (end == 0) {
        // The connection broke (an older relay closes after many requests
        // without saying so): one more try on a new one.
        ::close(fd);
        fd = -1;
        continue;
      }
      bool ok = buf.compare(0, 12, "HTTP/1.1 200") == 0;
      bool closes = buf.substr(0, end).find("Connection: close") != std::string::npos;
      if (!ok && failures++ == 0) {
        // The first refusal says why; the rest are only counted.
        std::fprintf(stderr, "qm-relay-bench: %s answered: %s\n", path.c_str(),
                     buf.substr(0, buf.find("\r\n")).c_str());
      }
      buf.erase(0, end + length);
      if (closes) {
        ::close(fd);
        fd = -1;
      }
      done = true;
    }
    if (!done) ++failures;
    latencies.push_back(
        std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  if (fd >= 0) ::close(fd);
  return latencies;
}

struct Run {
  std::vector<double> latencies;
  int failures = 0;
  double seconds = 0;
};

Run runPhones(int phones, int requests, uint16_t port, bool relayed) {
  Run run;
  std::vector<std::vector<double>> each(static_cast<size_t>(phones));
  std::vector<int> failures(static_cast<size_t>(phones));
  std::vector<std::thread> threads;
  auto start = SteadyClock::now();
  for (int p = 0; p < phones; ++p) {
    threads.emplace_back([&, p] {
      std::string path = relayed ? "/v1/m/bench-echo-" + std::to_string(p) + "/hello" : "/hello";
      each[static_cast<size_t>(p)] = phone(port, path, requests, failures[static_cast<size_t>(p)]);
    });
  }
  for (auto& t : threads) t.join();
  run.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  for (int p = 0; p < phones; ++p) {
    auto& l = each[static_cast<size_t>(p)];
    run.latencies.insert(run.latencies.end(), l.begin(), l.end());
    run.failures += failures[static_cast<size_t>(p)];
  }
  std::sort(run.latencies.begin(), run.latencies.end());
  return run;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// User plus system CPU time of `pid`, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

int listenOn(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("can't listen for the direct echo");
  }
  port = ntohs(a.sin_port);
  return fd;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--plain-relay") {
      o.plainRelay = true;
      continue;
    }
    if (i + 1 >= argc) die(name + " needs a value");
    std::string value = argv[++i];
    if (name == "--relay") {
      o.relay = value;
    } else if (name == "--computers") {
      o.computers = std::atoi(value.c_str());
    } else if (name == "--phones") {
      o.phones = std::atoi(value.c_str());
    } else if (name == "--requests") {
      o.requests = std::atoi(value.c_str());
    } else if (name == "--processes") {
      o.processes = std::atoi(value.c_str());
    } else {
      die("unknown option " + name);
    }
  }
  if (o.relay.empty()) die("--relay PATH is needed");
  if (o.computers < 0 || o.phones < 1 || o.requests < 1) die("counts must be positive");
  if (o.processes <= 0) o.processes = std::max(1, (o.computers + 14999) / 15000);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  uint64_t descriptors = qm::raiseDescriptorLimit();

  char dirTemplate[] = "/tmp/qm-relay-bench.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) die("no temporary folder");
  std::string dir = dirTemplate;
  uint16_t port = freePort();
  std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port), "--db",
                                   dir + "/relay.db"};
  for (const char* rate :
       {"--connect-rate", "--connect-burst", "--request-rate", "--request-burst"}) {
    args.push_back(rate);
    args.push_back("1000000");
  }
  if (!o.plainRelay) {
    for (const char* rate : {"--machine-request-rate", "--machine-request-burst", "--register-rate",
                             "--max-connections-per-address"}) {
      args.push_back(rate);
      args.push_back("1000000");
    }
  }
  auto relay = qm::spawnProcess(o.relay, args);
  if (!relay) die(relay.error().message());
  pid_t relayPid = *relay;
  for (int i = 0;; ++i) {
    int fd = connectFrom("127.0.0.1", port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // A cluster stand-in (scripts/relay-cluster) starts Redis, two relays
    // and HAProxy first: give it longer than one relay needs.
    if (i > 3000) die("the relay did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The computers that answer the phones, and a warm-up through them.
  std::atomic<bool> stop{false};
  std::vector<std::thread> echoes;
  for (int p = 0; p < o.phones; ++p) {
    int fd = connectComputer("127.0.0.1", port, "bench-echo-" + std::to_string(p));
    if (fd < 0) die("an echo computer could not connect");
    echoes.emplace_back([fd, &stop] { echoComputer(fd, stop); });
  }
  runPhones(o.phones, 200, port, true);
  long rssBefore = rssKiB(relayPid);

  // The idle computers, from child processes.
  auto connectStart = SteadyClock::now();
  std::vector<pid_t> holders;
  std::vector<int> reports;
  int per = (o.computers + o.processes - 1) / o.processes;
  for (int first = 0; first < o.computers; first += per) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) die("no pipe");
    pid_t pid = ::fork();
    if (pid < 0) die("can't fork");
    if (pid == 0) {
      ::close(pipeFds[0]);
      holdComputers(first, std::min(per, o.computers - first), port, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    holders.push_back(pid);
    reports.push_back(pipeFds[0]);
  }
  int connected = 0;
  for (int fd : reports) {
    int n = 0;
    if (::read(fd, &n, sizeof n) == sizeof n) connected += n;
    ::close(fd);
  }
  double connectSeconds = std::chrono::duration<double>(SteadyClock::now() - connectStart).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rssAfter = rssKiB(relayPid);

  // Phones through the relay, then straight to the echo server.
  double cpuStart = cpuSeconds(relayPid);
  Run relayed = runPhones(o.phones, o.requests, port, true);
  double cpuUsed = cpuSeconds(relayPid) - cpuStart;
  uint16_t echoPort = 0;
  int listener = listenOn(echoPort);
  std::thread direct([listener, &stop] { echoServer(listener, stop); });
  Run straight = runPhones(o.phones, o.requests, echoPort, false);
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  direct.join();

  double total = static_cast<double>(o.phones) * o.requests;
  double perComputer =
      connected > 0 ? static_cast<double>(rssAfter - rssBefore) * 1024.0 / connected : 0;
  std::printf(
      "| descriptors | computers asked | connected | connect s | relay RSS before | relay RSS "
      "after | bytes per computer | phones | requests | failed | forwarded/s | relay CPU "
      "µs/request | relayed p50/p99 µs | direct p50/p99 µs | added p50/p99 µs |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::printf(
      "| %llu | %d | %d | %.1f | %.1f MB | %.1f MB | %.0f | %d | %.0f | %d | %.0f | %.0f | "
      "%.0f / %.0f | %.0f / %.0f | %.0f / %.0f |\n",
      static_cast<unsigned long long>(descriptors), o.computers, connected, connectSeconds,
      static_cast<double>(rssBefore) / 1024, static_cast<double>(rssAfter) / 1024, perComputer,
      o.phones, total, relayed.failures + straight.failures, total / relayed.seconds,
      cpuUsed * 1e6 / total, percentile(relayed.latencies, 0.5),
      percentile(relayed.latencies, 0.99), percentile(straight.latencies, 0.5),
      percentile(straight.latencies, 0.99),
      percentile(relayed.latencies, 0.5) - percentile(straight.latencies, 0.5),
      percentile(relayed.latencies, 0.99) - percentile(straight.latencies, 0.99));
  std::fflush(stdout);

  for (pid_t pid : holders) ::kill(pid, SIGKILL);
  for (pid_t pid : holders) ::waitpid(pid, nullptr, 0);
  ::kill(relayPid, SIGKILL);
  ::waitpid(relayPid, nullptr, 0);
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  int failed = relayed.failures + straight.failures;
  // The echo computers' threads still wait on their sockets: leave without
  // waiting for them.
  std::_Exit(failed == 0 && connected == o.computers ? 0 : 1);
}
