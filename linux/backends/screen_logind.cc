/*
 * Asks logind on the system bus which session is the user's graphical one, then reads its
 * LockedHint or calls Lock or Unlock on it. These calls hold mu_ throughout, get a live bus from
 * connect() and pick the session with findSession(); bus_ and cachedPath_ are what they share.
 * isLocked reuses the cached path, while lock and unlock search anew. wake stands apart, with a
 * short-lived session bus connection of its own. libsystemd is loaded at run time by openBus,
 * which has to succeed before anything goes through sd().
 */
#include "linux/backends/screen_logind.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dynamic_library.h"

namespace qm {

namespace {

// Applies to each bus call, not to a whole operation: findSession makes several calls in turn, so
// a slow logind can hold a caller for longer than this.
constexpr uint64_t kCallTimeoutUsec = 2'000'000;
// Wake runs while a phone waits for its answer; a desktop that does not
// answer at once is not going to.
constexpr uint64_t kWakeTimeoutUsec = 1'000'000;

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
constexpr const char* kUserIface = "org.freedesktop.login1.User";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";

// libsystemd is loaded when the backend first opens a bus, not when the
// program starts (see base/dynamic_library.h). These are the calls it uses.
#define QM_SD_BUS_CALLS(X)           \
  X(sd_bus_call_method)              \
  X(sd_bus_error_free)               \
  X(sd_bus_error_has_name)           \
  X(sd_bus_error_has_names_sentinel) \
  X(sd_bus_flush_close_unref)        \
  X(sd_bus_get_property)             \
  X(sd_bus_get_property_string)      \
  X(sd_bus_get_property_trivial)     \
  X(sd_bus_is_open)                  \
  X(sd_bus_message_enter_container)  \
  X(sd_bus_message_exit_container)   \
  X(sd_bus_message_read)             \
  X(sd_bus_message_unref)            \
  X(sd_bus_new)                      \
  X(sd_bus_open_system)              \
  X(sd_bus_open_user)                \
  X(sd_bus_set_address)              \
  X(sd_bus_set_bus_client)           \
  X(sd_bus_set_method_call_timeout)  \
  X(sd_bus_start)

// One pointer for each name in the list: X(sd_bus_start) becomes a member sd_bus_start with the
// type of the declared function. decltype does not evaluate its operand, so the program need not
// link against the library. A new call has to be added to the list before sd() can offer it.
struct SdBus {
#define QM_SD_BUS_POINTER(name) decltype(&::name) name = nullptr;
  QM_SD_BUS_CALLS(QM_SD_BUS_POINTER)
#undef QM_SD_BUS_POINTER
};

// Loads the library once; later calls give the same outcome.
const Result<SdBus>& loadSdBus() {
  // A static local is initialised once even when several threads arrive together. A failure is
  // kept as well, so a library that could not be loaded is not tried again.
  static const Result<SdBus> loaded = []() -> Result<SdBus> {
    Result<DynamicLibrary> lib = DynamicLibrary::open("libsystemd.so.0");
    if (!lib) return lib.error();
    SdBus calls;
#define QM_SD_BUS_BIND(name) \
  if (Status s = lib->bind(calls.name, #name); !s) return s.error();
    // Expands to one bind and early return per name. The first missing symbol fails the whole
    // load, so no table with null pointers gets out.
    QM_SD_BUS_CALLS(QM_SD_BUS_BIND)
#undef QM_SD_BUS_BIND
    return calls;
  }();
  return loaded;
}

// The calls, once openBus has loaded them: every bus, message and error
// this file handles comes from a bus that openBus made.
const SdBus& sd() { return *loadSdBus(); }

// Owns the name and message that a failed call stores in it, so they must be copied out before it
// goes out of scope. Copying is off because two owners would free the same strings. The destructor
// goes through sd(), so create one only after openBus has succeeded.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd().sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  const sd_bus_error* get() const { return &e_; }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// Holds one reference to a reply. Strings read from the reply point into it and are valid only
// while this lives. Releasing null does nothing, so a call that failed and set no reply needs no
// special care.
class Message {
 public:
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { sd().sd_bus_message_unref(m_); }
  // Good for one call per object: a second reply would overwrite the pointer without releasing the
  // first.
  sd_bus_message** out() { return &m_; }
  sd_bus_message* get() const { return m_; }

 private:
  sd_bus_message* m_ = nullptr;
};

// sd-bus returns errors as negative errno values, so -2 becomes the text for 2, ENOENT. Either
// sign is accepted.
std::string errnoText(int r) { return std::strerror(r < 0 ? -r : r); }

// "<what>: <why>", where a logind that is not on the bus at all gets a
// sentence of its own rather than the bus's wording.
Error callError(std::string_view what, const BusError& err, int r) {
  const sd_bus_error* e = err.get();
  // The function takes names up to a null pointer. The usual macro adds that itself, but a call
  // through the loaded pointer has to pass it.
  if (sd().sd_bus_error_has_names_sentinel(e, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                           SD_BUS_ERROR_NAME_HAS_NO_OWNER, nullptr)) {
    return Error::make("logind is not running on the system bus");
  }
  // The most specific text wins: the message, then the error's name, then the errno text when the
  // error was left unset.
  std::string why = e->message != nullptr ? e->message
                    : e->name != nullptr  ? e->name
                                          : errnoText(r);
  return Error::make(std::string(what) + ": " + why);
}

// A client connection to the bus at `address`, or to the default bus
// (`system` or the user's session bus) when it is empty.
Result<sd_bus*> openBus(const std::string& address, bool system, uint64_t timeoutUsec) {
  // Must come before any use of sd(), which dereferences the load result without checking it.
  if (const Result<SdBus>& calls = loadSdBus(); !calls) {
    return Error::wrap("the session manager's bus is out of reach", calls.error());
  }
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = system ? sd().sd_bus_open_system(&bus) : sd().sd_bus_open_user(&bus);
  } else {
    // Each step runs only if the one before succeeded, so r keeps the first failure. A message bus
    // expects a greeting before other traffic; set_bus_client asks for it and has to precede
    // start.
    r = sd().sd_bus_new(&bus);
    if (r >= 0) r = sd().sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd().sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd().sd_bus_start(bus);
  }
  if (r >= 0) r = sd().sd_bus_set_method_call_timeout(bus, timeoutUsec);
  if (r < 0) {
    // Covers a failure at any step: bus may be null or half set up, and the call accepts both.
    sd().sd_bus_flush_close_unref(bus);
    return Error::make(std::string("couldn't connect to the ") + (system ? "system" : "session") +
                       " bus: " + errnoText(r));
  }
  // The caller now owns the connection: LogindScreen keeps it in bus_, and wake closes it when
  // done.
  return bus;
}

Result<std::string> getString(sd_bus* bus, const std::string& path, const char* iface,
                              const char* name) {
  BusError err;
  char* value = nullptr;
  int r =
      sd().sd_bus_get_property_string(bus, kLogin1, path.c_str(), iface, name, err.get(), &value);
  if (r < 0) return callError(std::string("reading ") + name + " of " + path, err, r);
  // The string is allocated for the caller, so copy it and free it here.
  std::string out = value;
  std::free(value);
  return out;
}

Result<bool> getBool(sd_bus* bus, const std::string& path, const char* iface, const char* name) {
  BusError err;
  // sd-bus stores a boolean as an int; the address of a C++ bool would give it too little room.
  int value = 0;
  int r = sd().sd_bus_get_property_trivial(bus, kLogin1, path.c_str(), iface, name, err.get(), 'b',
                                           &value);
  if (r < 0) return callError(std::string("reading ") + name + " of " + path, err, r);
  return value != 0;
}

// Reads a "(so)" property: a session id and its path.
Result<LogindSession> getSessionRef(sd_bus* bus, const std::string& path, const char* iface,
                                    const char* name) {
  BusError err;
  Message reply;
  int r = sd().sd_bus_get_property(bus, kLogin1, path.c_str(), iface, name, err.get(), reply.out(),
                                   "(so)");
  if (r < 0) return callError(std::string("reading ") + name + " of " + path, err, r);
  const char* id = nullptr;
  const char* obj = nullptr;
  r = sd().sd_bus_message_read(reply.get(), "(so)", &id, &obj);
  if (r < 0)
    return Error::make(std::string("reading ") + name + " of " + path + ": " + errnoText(r));
  // Both pointers lead into the reply, which is released on return, so the result must hold
  // copies.
  return LogindSession{id, obj};
}

Result<std::vector<LogindSession>> getSessionList(sd_bus* bus, const std::string& path) {
  BusError err;
  Message reply;
  int r = sd().sd_bus_get_property(bus, kLogin1, path.c_str(), kUserIface, "Sessions", err.get(),
                                   reply.out(), "a(so)");
  if (r < 0) return callError("reading Sessions of " + path, err, r);
  std::vector<LogindSession> sessions;
  r = sd().sd_bus_message_enter_container(reply.get(), 'a', "(so)");
  const char* id = nullptr;
  const char* obj = nullptr;
  // A read gives a positive number for each element, 0 at the end of the array and a negative one
  // on failure. The test of r comes first so that nothing is read if entering the array failed.
  while (r >= 0 && (r = sd().sd_bus_message_read(reply.get(), "(so)", &id, &obj)) > 0) {
    sessions.push_back({id, obj});
  }
  if (r >= 0) r = sd().sd_bus_message_exit_container(reply.get());
  // One check for entering, reading and leaving. A failure midway drops the sessions gathered so
  // far, so a partial list is not taken for the full one.
  if (r < 0) return Error::make("reading Sessions of " + path + ": " + errnoText(r));
  return sessions;
}

bool isGraphicalType(std::string_view type) {
  return type == "x11" || type == "wayland" || type == "mir";
}

// Whether the session can be the user's graphical session, and whether it
// is the active one. nullopt when it is not graphical, is closing, or has
// gone meanwhile.
std::optional<bool> graphicalAndActive(sd_bus* bus, const std::string& path) {
  Result<std::string> type = getString(bus, path, kSessionIface, "Type");
  // A failed read counts as a session that has gone, so the caller moves on to the next one
  // instead of giving up.
  if (!type || !isGraphicalType(*type)) return std::nullopt;
  // A closing session is one the user has logged out of while some of its
  // processes linger; locking it locks nothing anyone sees.
  Result<std::string> state = getString(bus, path, kSessionIface, "State");
  if (!state || *state == "closing") return std::nullopt;
  Result<bool> active = getBool(bus, path, kSessionIface, "Active");
  // If Active cannot be read, the session stays a candidate but gets no preference.
  return active.value_or(false);
}

}  // namespace

LogindScreen::LogindScreen(LogindOptions options) : options_(std::move(options)) {}

LogindScreen::~LogindScreen() {
  // bus_ is set only after openBus succeeded, so this test also keeps sd() from being used when
  // the library never loaded.
  if (bus_ != nullptr) sd().sd_bus_flush_close_unref(bus_);
}

Status LogindScreen::connect() {
  // Callers hold mu_. An open connection is kept; a closed one is released and replaced.
  if (bus_ != nullptr && sd().sd_bus_is_open(bus_) > 0) return ok();
  if (bus_ != nullptr) sd().sd_bus_flush_close_unref(bus_);
  // Cleared before the new attempt, so that if it fails, neither the next call nor the destructor
  // releases the old connection again.
  bus_ = nullptr;
  cachedPath_.clear();
  Result<sd_bus*> bus = openBus(options_.systemBus, true, kCallTimeoutUsec);
  if (!bus) return bus.error();
  bus_ = *bus;
  return ok();
}

// Needs mu_ held and a connected bus_. The user's Display session wins if it is graphical and not
// closing; otherwise the first active graphical session, otherwise the first graphical one. With
// no Display and a list of tty, inactive x11 and active wayland, the tty is skipped, x11 is
// remembered and wayland is returned.
Result<LogindSession> LogindScreen::findSession() {
  BusError err;
  Message reply;
  int r = sd().sd_bus_call_method(bus_, kLogin1, kManagerPath, kManagerIface, "GetUser", err.get(),
                                  reply.out(), "u", static_cast<uint32_t>(options_.uid));
  if (r < 0) {
    // The ordinary answer for a user who is not logged in, so it gets a plain sentence instead of
    // the bus's wording.
    if (sd().sd_bus_error_has_name(err.get(), "org.freedesktop.login1.NoSuchUser")) {
      return Error::make("logind has no session for this user");
    }
    return callError("asking logind for this user", err, r);
  }
  const char* userObj = nullptr;
  r = sd().sd_bus_message_read(reply.get(), "o", &userObj);
  if (r < 0) return Error::make("reading logind's answer for this user: " + errnoText(r));
  const std::string userPath = userObj;

  Result<LogindSession> display = getSessionRef(bus_, userPath, kUserIface, "Display");
  if (!display) return display.error();
  // "/" stands for no session. The optional is tested for having a value, not for its value, so an
  // inactive Display session is accepted too.
  if (display->path != "/" && graphicalAndActive(bus_, display->path)) return *display;

  Result<std::vector<LogindSession>> sessions = getSessionList(bus_, userPath);
  if (!sessions) return sessions.error();
  std::optional<LogindSession> first;
  for (const LogindSession& s : *sessions) {
    std::optional<bool> active = graphicalAndActive(bus_, s.path);
    if (!active) continue;
    if (*active) return s;
    if (!first) first = s;
  }
  if (first) return *first;
  return Error::make("logind has no graphical session for this user");
}

Result<LogindSession> LogindScreen::session() {
  std::lock_guard lock(mu_);
  if (Status s = connect(); !s) return s.error();
  return findSession();
}

Result<bool> LogindScreen::isLocked() {
  std::lock_guard lock(mu_);
  if (Status s = connect(); !s) return s.error();
  // Saves the whole search when the state is polled: a hit costs one property read.
  if (!cachedPath_.empty()) {
    Result<bool> hint = getBool(bus_, cachedPath_, kSessionIface, "LockedHint");
    if (hint) return hint;
    // The session ended, or the bus went away: look again below.
    cachedPath_.clear();
    // The failed read may have been due to a lost connection. If the bus is still open, this
    // returns at once.
    if (Status s = connect(); !s) return s.error();
  }
  Result<LogindSession> session = findSession();
  if (!session) return session.error();
  // Stored before the read below. If that read fails, the next call fails on the same path, clears
  // it and searches again.
  cachedPath_ = session->path;
  return getBool(bus_, cachedPath_, kSessionIface, "LockedHint");
}

// Searches anew instead of trusting the cached path, so that the call reaches the session the user
// has now, and stores what it found for the next isLocked. Success means that logind took the
// request; the desktop acts on it and updates LockedHint in its own time.
Status LogindScreen::callOnSession(const char* method, const char* verb) {
  std::lock_guard lock(mu_);
  if (Status s = connect(); !s) return s.error();
  Result<LogindSession> session = findSession();
  if (!session) return session.error();
  cachedPath_ = session->path;
  BusError err;
  int r = sd().sd_bus_call_method(bus_, kLogin1, session->path.c_str(), kSessionIface, method,
                                  err.get(), nullptr, "");
  if (r < 0)
    return callError(std::string("asking logind to ") + verb + " session " + session->id, err, r);
  return ok();
}

Status LogindScreen::lock() { return callOnSession("Lock", "lock"); }

Status LogindScreen::unlock(const SecretString&) { return callOnSession("Unlock", "unlock"); }

void LogindScreen::wake() {
  // Uses a connection of its own and does not take mu_, so a slow desktop cannot hold up isLocked
  // or lock.
  Result<sd_bus*> bus = openBus(options_.sessionBus, false, kWakeTimeoutUsec);
  if (!bus) return;
  struct Target {
    const char* name;
    const char* path;
  };
  // KDE Plasma and most others answer on the freedesktop name; GNOME Shell
  // only on its own.
  for (const Target& t : {Target{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
                          Target{"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"}}) {
    BusError err;
    // t.name is both the destination and the interface, as the two are spelled alike. The first
    // target that answers ends the loop; if neither does, the two calls take at most about 2
    // seconds.
    if (sd().sd_bus_call_method(*bus, t.name, t.path, t.name, "SimulateUserActivity", err.get(),
                                nullptr, "") >= 0) {
      break;
    }
  }
  sd().sd_bus_flush_close_unref(*bus);
}

}  // namespace qm
