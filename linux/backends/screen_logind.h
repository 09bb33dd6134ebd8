// The user's graphical session as systemd-logind sees it. logind does not
// lock anything itself: its session's Lock and Unlock methods send signals
// that GNOME, KDE Plasma and other session managers act on, and those report
// back through the session's LockedHint. This backend drives that loop over
// the system bus.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "linux/agent/screen.h"

struct sd_bus;

namespace qm {

struct LogindOptions {
  // D-Bus address of the bus logind is on; empty: the system bus.
  std::string systemBus;
  // D-Bus address of the desktop's session bus, used by Wake; empty: the
  // user's session bus.
  std::string sessionBus;
  // Whose session counts.
  uid_t uid = getuid();
};

// A logind session that this backend drives.
struct LogindSession {
  std::string id;    // "2", "c1"
  std::string path;  // its object path
};

// Which session is "the user's graphical session": the one logind itself
// elected as the user's display session (User.Display) when it is of a
// graphical type (x11, wayland, mir); otherwise the user's graphical
// sessions that are not closing, the active one first, then the first
// listed. Found afresh for every Lock and Unlock; IsLocked keeps reading the
// session found last and looks again only when that one can no longer be
// read, so that a poll costs one call.
//
// Safe to call from several threads at once: the connection to the system
// bus is shared under a lock, made on first use and made again when it has
// dropped (logind or the bus restarted). Calls time out after 2 s.
class LogindScreen : public Screen {
 public:
  explicit LogindScreen(LogindOptions options = {});
  ~LogindScreen() override;
  LogindScreen(const LogindScreen&) = delete;
  LogindScreen& operator=(const LogindScreen&) = delete;

  // The session's LockedHint.
  Result<bool> isLocked() override;
  // Calls the session's Lock method; the session manager locks and then
  // sets LockedHint.
  Status lock() override;
  std::string name() const override { return "logind"; }
  bool needsPassword() const override { return false; }
  // Calls the session's Unlock method. `password` is ignored.
  Status unlock(const SecretString& password) override;
  // Asks the desktop on the session bus to treat this as user activity
  // (org.freedesktop.ScreenSaver, then org.gnome.ScreenSaver,
  // SimulateUserActivity), which turns the displays back on. Without
  // either, or without a session bus, nothing happens.
  void wake() override;

  // The session this backend would drive now, found afresh. An error says
  // why there is none.
  Result<LogindSession> session();

 private:
  // Each REQUIRES mu_ held.
  Status connect();
  Result<LogindSession> findSession();
  Status callOnSession(const char* method, const char* verb);

  const LogindOptions options_;
  std::mutex mu_;
  sd_bus* bus_ = nullptr;   // guarded by mu_
  std::string cachedPath_;  // guarded by mu_; the session IsLocked reads
};

}  // namespace qm
