/*
 * Pairs a phone through the running agent. cmdPair notes the known devices, has the agent open a
 * pairing window, draws its invite with renderQR and then asks for the status once per tick until
 * the window closes. Comparing the devices before and after tells which phone is new. The QR
 * library is loaded on the first drawing, and the signals are held back only during the wait.
 */
#include "linux/cli/pair.h"

#include <pthread.h>
#include <qrencode.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "base/brand.h"
#include "base/dynamic_library.h"
#include "linux/agent/control.h"

namespace qm {

namespace {

constexpr const char* kFull = "\u2588";   // both modules light
constexpr const char* kUpper = "\u2580";  // upper light, lower dark
constexpr const char* kLower = "\u2584";  // upper dark, lower light
// Width of the light border, in modules, on each side of the code.
constexpr int kQuiet = 4;

// The QR encoder is loaded by the pair command, not when the program starts
// (see base/dynamic_library.h).
struct QREncoder {
  // decltype takes the signatures from qrencode.h without calling the functions, so the types
  // match the header with no link to the library.
  decltype(&QRcode_encodeString) encodeString = nullptr;
  decltype(&QRcode_free) free = nullptr;
};

const Result<QREncoder>& loadQREncoder() {
  // Runs once per process; a failure is kept too, so later calls return the same error without
  // trying again.
  static const Result<QREncoder> loaded = []() -> Result<QREncoder> {
    Result<DynamicLibrary> lib = DynamicLibrary::open("libqrencode.so.4");
    if (!lib) return lib.error();
    QREncoder calls;
    if (Status s = lib->bind(calls.encodeString, "QRcode_encodeString"); !s) return s.error();
    if (Status s = lib->bind(calls.free, "QRcode_free"); !s) return s.error();
    return calls;
  }();
  return loaded;
}

// Blocks SIGINT and SIGTERM in this thread while it lives and takes them
// with sigtimedwait, so a Ctrl-C ends the wait instead of the process. The
// command runs on the process's only thread, so the signals come here.
class SignalTicker {
 public:
  SignalTicker() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // While blocked, a signal that arrives between two ticks stays pending, and the next tick
    // takes it at once. The old mask is kept for the destructor.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SignalTicker() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalTicker(const SignalTicker&) = delete;
  SignalTicker& operator=(const SignalTicker&) = delete;

  // True after a second; false as soon as a signal arrives.
  bool tick() {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // A fixed deadline on the monotonic clock keeps the wait at one second when sigtimedwait is
    // interrupted and the loop goes round, and when the wall clock is changed.
    deadline.tv_sec += 1;
    for (;;) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
      // Borrows a second when the nanoseconds go negative: from 10.9 s to 11.2 s the difference is
      // 1 s and -700000000 ns, which becomes 0 s and 300000000 ns.
      if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000;
        --left.tv_sec;
      }
      if (left.tv_sec < 0) return true;
      int sig = sigtimedwait(&set_, nullptr, &left);
      if (sig == SIGINT || sig == SIGTERM) return false;
      if (sig < 0 && errno == EAGAIN) return true;
    }
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
};

std::string localHourMinute(const Time& t) {
  std::tm tm{};
  time_t secs = static_cast<time_t>(t.unixSeconds());
  localtime_r(&secs, &tm);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

Result<std::string> renderQR(std::string_view text) {
  const Result<QREncoder>& encoder = loadQREncoder();
  if (!encoder) return Error::wrap("encoding the QR code", encoder.error());
  // The encoder reads up to a terminating null, which a string_view doesn't promise.
  std::string input(text);
  auto release = [&](QRcode* c) { encoder->free(c); };
  // The library allocated the code, so its own free function releases it, on each way out of this
  // function.
  std::unique_ptr<QRcode, decltype(release)> code(
      encoder->encodeString(input.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), release);
  if (!code) return Error::make("encoding the QR code: " + std::string(std::strerror(errno)));
  const int size = code->width;
  auto dark = [&](int row, int col) {
    // A QR code's size is odd, so the last pair has no lower row; the range check counts it as
    // light and avoids reading past the data. Only the lowest bit of a module's byte tells dark
    // from light.
    return row < size && (code->data[row * size + col] & 1) != 0;
  };
  std::string fullLine;
  for (int i = 0; i < size + 2 * kQuiet; ++i) fullLine += kFull;
  fullLine += "\n";
  std::string margin;
  for (int i = 0; i < kQuiet; ++i) margin += kFull;

  // Two full lines are the four light rows above the code. Below it, a 21-module code takes 11
  // lines, whose last half row is already light; one full line adds two rows and the closing upper
  // halves add the fourth.
  std::string out = fullLine + fullLine;
  for (int row = 0; row < size; row += 2) {
    out += margin;
    for (int col = 0; col < size; ++col) {
      bool upper = dark(row, col), lower = dark(row + 1, col);
      out += upper && lower ? " " : upper ? kLower : lower ? kUpper : kFull;
    }
    out += margin + "\n";
  }
  out += fullLine;
  for (int i = 0; i < size + 2 * kQuiet; ++i) out += kUpper;
  out += "\n";
  return out;
}

Status cmdPair(const PairOptions& options) {
  std::ostream& out = *options.client.out;
  // Must be asked before "pair", or a phone that pairs quickly would already count as known.
  auto before = callAgent("status");
  if (!before) return before.error();
  // A phone paired again keeps its id: a new pairing time or key tells it.
  std::map<std::string, std::pair<Time, std::string>> known;
  if (before->status) {
    for (const deviceInfo& d : before->status->devices) known[d.id] = {d.pairedAt, d.key};
  }

  auto started = callAgent("pair");
  if (!started) return started.error();
  auto qr = renderQR(started->invite);
  if (!qr) {
    (void)callAgent("cancel-pair");
    return qr.error();
  }
  if (before->status && before->status->relayStatus != "connected") {
    out << "This computer isn't connected to its relay (" << before->status->relay << ": "
        << before->status->relayStatus
        << "), so your iPhone can't pair until it is. The code stays valid meanwhile.\n\n";
  }
  out << "Scan this with your iPhone's Camera app (Quillmoor must be installed):\n\n"
      << *qr << "\nOr paste this into the " << Brand::name << " app:\n"
      << started->invite << "\n\n"
      << "Waiting for your iPhone until " << localHourMinute(started->expires)
      << ". Press Ctrl-C to cancel.\n"
      << std::flush;

  std::unique_ptr<SignalTicker> ticker;
  std::function<bool()> tick = options.tick;
  if (!tick) {
    ticker = std::make_unique<SignalTicker>();
    // Captures `ticker` by reference, so `tick` must not be called after the reset below.
    tick = [&ticker] { return ticker->tick(); };
  }
  statusInfo last;
  for (;;) {
    if (!tick()) {
      (void)callAgent("cancel-pair");
      return Error::make("cancelled");
    }
    auto now = callAgent("status");
    if (!now) return now.error();
    last = now->status.value_or(statusInfo{});
    if (!last.pairing) break;
  }
  // Restores the signal mask before the password prompt, so Ctrl-C there is no longer held back.
  ticker.reset();

  for (const deviceInfo& d : last.devices) {
    auto was = known.find(d.id);
    // Same id, time and key means the phone was paired before this window; a difference in either
    // value counts as a new pairing.
    if (was != known.end() && was->second == std::pair(d.pairedAt, d.key)) continue;
    out << "Paired " << d.name << ".\n" << std::flush;
    // The password is asked for only when it is needed and is neither sealed for this phone nor in
    // the keyring.
    if (!last.passwordNeeded || d.passwordSealed || last.passwordInKeyring) {
      out << "Unlock this computer from the " << Brand::name << " app.\n" << std::flush;
      return ok();
    }
    return askPasswordFor(options.client, d.name);
  }
  // Reached when the window closed and no device was new or changed.
  return Error::make("the pairing code expired; run `" + std::string(Brand::programName) +
                     " pair` again");
}

}  // namespace qm
