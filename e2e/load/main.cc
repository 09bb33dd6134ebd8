// qm-load: many phones' hellos and commands through one relay to one agent,
// all on loopback, bounded in count and time. Prints the requests per second
// and the latency distribution; exits 1 when any request failed or the run
// went past its time limit.
//
//   qm-load [--phones N] [--threads N] [--rounds N] [--limit SECONDS]
//
// Needs QM_BUILD_DIR (the build folder holding the three programs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppCore/phone.h"
#include "AppCore/relay_client.h"
#include "e2e/harness.h"

namespace qm::e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int phones = 20;
  int threads = 8;
  int rounds = 10;  // hello + status command pairs per phone
  int limitSeconds = 120;
};

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (i + 1 >= argc) return false;
    int value = std::atoi(argv[i + 1]);
    if (value < 1) return false;
    if (name == "--phones") {
      o.phones = value;
    } else if (name == "--threads") {
      o.threads = value;
    } else if (name == "--rounds") {
      o.rounds = value;
    } else if (name == "--limit") {
      o.limitSeconds = value;
    } else {
      return false;
    }
  }
  return true;
}

struct PairedPhone {
  phone::Phone phone;
  phone::RelayClient client;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

int run(const Options& o) {
  if (buildDir().empty()) {
    std::cerr << "qm-load: set QM_BUILD_DIR to the build folder\n";
    return 2;
  }
  TempDir dir;
  // Every phone here comes from 127.0.0.1 and asks the one computer: lift
  // the per-address and per-computer limits, which would otherwise be what
  // this measures.
  Relay relay(dir.path(),
              {"--request-rate", "100000", "--request-burst", "100000", "--machine-request-rate",
               "100000", "--machine-request-burst", "100000", "--connect-rate", "100000",
               "--connect-burst", "100000", "--max-pending", "1000"});
  if (Status s = relay.start(); !s) {
    std::cerr << "qm-load: " << s.error().message() << "\n";
    return 1;
  }
  Agent agent(dir / "agent", relay.url());
  if (Status s = agent.start(); !s) {
    std::cerr << "qm-load: " << s.error().message() << "\n";
    return 1;
  }

  std::mutex mu;
  std::vector<std::string> failures;  // GUARDED_BY(mu)
  std::vector<PairedPhone> phones;
  for (int i = 0; i < o.phones; ++i) {
    Result<std::string> link = agent.invite();
    Result<PairingInvite> invite =
        link ? phone::readInvite(*link) : Result<PairingInvite>(link.error());
    Result<phone::Phone> p =
        phone::Phone::create("load-" + std::to_string(i), "Load phone " + std::to_string(i), false);
    if (!invite || !p) {
      std::cerr << "qm-load: couldn't make phone " << i << "\n";
      return 1;
    }
    // The client keeps only the user's text for a transport failure; the
    // load run wants the cause.
    phone::RelayClient client(*invite, [&](const phone::Outgoing& request) {
      Result<phone::Answer> a = phone::postHTTP(request);
      if (!a) {
        std::lock_guard lock(mu);
        failures.push_back("transport: " + a.error().message());
      }
      return a;
    });
    auto paired =
        client.pair(*invite, p->deviceId(), p->deviceName(), p->publicKey(), std::nullopt);
    if (!paired) {
      std::cerr << "qm-load: pairing phone " << i << ": " << paired.error().message() << "\n";
      return 1;
    }
    phones.push_back({std::move(*p), client});
  }

  std::vector<double> latencies;  // milliseconds, GUARDED_BY(mu)
  size_t busyAnswers409 = 0;      // GUARDED_BY(mu)
  size_t busyAnswers503 = 0;      // GUARDED_BY(mu)
  const auto deadline = Clock::now() + std::chrono::seconds(o.limitSeconds);
  const auto started = Clock::now();

  // Each thread drives phones of its own, so one phone's rounds never
  // overlap (a phone has one hello nonce at a time).
  // The agent answers 409 to a command while another runs, and 503 when
  // all its request slots are taken: correct answers under load, counted
  // on their own. The status, or 0 for anything else.
  auto busyStatus = [](const Error& e) {
    auto c = phone::ClientError::from(e);
    bool busy =
        c && c->kind == phone::ClientError::Case::kServer && (c->status == 409 || c->status == 503);
    return busy ? c->status : 0;
  };
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // Each thread drives phones of its own, so one phone's rounds never
  // overlap (a phone has one hello nonce at a time).
  auto worker = [&](int self) {
    std::vector<double> mine;
    std::vector<std::string> failed;
    size_t busy409 = 0, busy503 = 0;
    auto refused = [&](const char* what, const Error& e) {
      int status = busyStatus(e);
      if (status == 409) {
        ++busy409;
      } else if (status == 503) {
        ++busy503;
      } else {
        failed.push_back(std::string(what) + ": " + e.message());
      }
    };
    for (int round = 0; round < o.rounds; ++round) {
      for (size_t i = static_cast<size_t>(self); i < phones.size();
           i += static_cast<size_t>(o.threads)) {
        if (Clock::now() > deadline) {
          failed.push_back("out of time");
          break;
        }
        PairedPhone& p = phones[i];
        auto t0 = Clock::now();
        Result<HelloResponse> hello =
            p.client.hello(p.phone.deviceId(), std::nullopt, std::nullopt);
        auto t1 = Clock::now();
        if (!hello) {
          refused("hello", hello.error());
          continue;
        }
        mine.push_back(ms(t1 - t0));
        Result<CommandRequest> req = p.phone.command("status", *hello);
        if (!req) {
          failed.push_back("status: " + req.error().message());
          continue;
        }
        auto t2 = Clock::now();
        Result<CommandResponse> r = p.client.send(*req, p.client.commandTimeout);
        auto t3 = Clock::now();
        if (!r) {
          refused("status", r.error());
        } else if (!r->ok) {
          failed.push_back("status: " + r->message);
        } else {
          mine.push_back(ms(t3 - t2));
        }
      }
    }
    std::lock_guard lock(mu);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
    failures.insert(failures.end(), failed.begin(), failed.end());
    busyAnswers409 += busy409;
    busyAnswers503 += busy503;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::sort(latencies.begin(), latencies.end());
  size_t answered = latencies.size() + busyAnswers409 + busyAnswers503;
  std::printf(
      "phones %d, threads %d, rounds %d: %zu requests answered in %.2f s, %.1f requests/s\n",
      o.phones, o.threads, o.rounds, answered, seconds, static_cast<double>(answered) / seconds);
  std::printf("busy answers: %zu of 409 (one command at a time), %zu of 503 (all slots taken)\n",
              busyAnswers409, busyAnswers503);
  // Latency of the answered requests that succeeded.
  std::printf("latency ms: p50 %.1f, p90 %.1f, p99 %.1f, max %.1f\n", percentile(latencies, 0.5),
              percentile(latencies, 0.9), percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : latencies.back());
  for (size_t i = 0; i < failures.size() && i < 10; ++i) {
    std::printf("failed: %s\n", failures[i].c_str());
  }
  if (!failures.empty()) {
    std::printf("FAILED: %zu requests failed\n", failures.size());
    // What the relay made of it: its last lines.
    const std::string log = relay.process().output();
    size_t from = log.size() > 2000 ? log.find('\n', log.size() - 2000) + 1 : 0;
    std::printf("relay log, last lines:\n%s", log.substr(from).c_str());
    return 1;
  }
  agent.stop();
  relay.stop();
  return 0;
}

}  // namespace
}  // namespace qm::e2e

int main(int argc, char** argv) {
  qm::e2e::Options options;
  if (!qm::e2e::parseOptions(argc, argv, options)) {
    std::cerr << "usage: qm-load [--phones N] [--threads N] [--rounds N] "
                 "[--limit SECONDS]\n";
    return 2;
  }
  return qm::e2e::run(options);
}
