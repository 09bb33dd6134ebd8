/*
 * Runs the app model on a simulated Mac and lets a driver steer it through a local socket.
 * runSimulator opens the stores, builds the model, the sudo setup and the menu in that order, and
 * then runs the loop until a signal or the menu's quit stops it. Each driver connection has its
 * own task, which reads a line of JSON, passes it to drive and writes one line back. drive offers
 * the line to driveMenu first and handles the remaining actions itself. All these tasks share the
 * one SimulatedMac by reference, so it must outlive them.
 */
#include "Mac/Sim/simulator.h"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <iostream>
#include <istream>

#include "AppCore/brand.h"
#include "Mac/App/app_model.h"
#include "Mac/App/menu.h"
#include "Mac/App/sudo_setup.h"
#include "Mac/Sim/loops.h"
#include "Mac/Sim/net_websockets.h"
#include "Mac/Sim/panel_page.h"
#include "Mac/Sim/sim_accessibility.h"
#include "Mac/Sim/sim_menu.h"
#include "Mac/Sim/sim_platform.h"
#include "Mac/Sim/sim_sockets.h"
#include "Mac/Sim/sim_sudo.h"
#include "base/fs.h"
#include "core/json.h"
#include "core/wait.h"

namespace qm::mac {

namespace {

using Local = asio::local::stream_protocol;
// Errors come back as the first value of the result instead of being thrown, so the loops below
// end by testing it.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// A driver line is a short command; a password is the longest part.
constexpr size_t kMaxDriverLine = 64 * 1024;

// Every object of the simulated Mac, and the model on top.
struct SimulatedMac {
  // Members are initialized in the order of their declaration, not of this list. The stores must
  // therefore stay declared before platform, which dereferences both pointers.
  explicit SimulatedMac(const SimulatorOptions& o, std::unique_ptr<SimDefaults> d,
                        std::unique_ptr<SimKeychain> k)
      : defaults(std::move(d)),
        keychain(std::move(k)),
        account(o.user, o.accountPassword),
        screen(loop, account),
        sockets(loop),
        accessibility([this] { return account.password(); }),
        platform{loop,   *defaults, *keychain, account, system,      screen,
                 screen, power,     loginItem, sockets, unixSockets, accessibility} {
    system.computer = o.computerName;
    system.user = o.user;
    system.home = o.home;
    system.version = std::string(Brand::version);
    screen.eventAccess = o.accessibility;
  }
  RealLoop loop;
  std::unique_ptr<SimDefaults> defaults;
  std::unique_ptr<SimKeychain> keychain;
  SimAccount account;
  SimSystem system;
  SimScreen screen;
  SimPower power;
  SimLoginItem loginItem;
  NetWebSockets sockets;
  SimUnixSockets unixSockets;
  SimAccessibility accessibility;
  Platform platform;
  // The objects from here on are destroyed in reverse order: panel, menu and sudo go before the
  // model they work on, and the model before the platform. This also covers the early returns of
  // runSimulator, which skip its explicit resets.
  std::unique_ptr<AppModel> model;
  // The menu and the sudo setup, over the model.
  SimSudoSystem sudoSystem;
  SimSigner signer;
  SimWorkspace workspace;
  SimPasteboard pasteboard;
  QrencodeEncoder qr;
  std::unique_ptr<SudoSetup> sudo;
  std::unique_ptr<Menu> menu;
  std::unique_ptr<PanelServer> panel;
};

// Turns a row and, by recursion, the rows under it into one nested object. A row without children
// still gets an empty array, while "selected" is there for pickers only.
json::value rowJSON(const Row& r) {
  json::object o;
  o["id"] = r.id;
  o["text"] = r.text;
  o["detail"] = r.detail;
  o["color"] = r.color;
  o["detailColor"] = r.detailColor;
  o["control"] = controlName(r.control);
  o["label"] = r.label;
  o["value"] = r.value;
  if (r.control == Control::kPicker) o["selected"] = r.selected;
  o["enabled"] = r.enabled;
  o["visible"] = r.visible;
  json::array children;
  for (const Row& c : r.children) children.push_back(rowJSON(c));
  o["children"] = std::move(children);
  return o;
}

// The driver's lines for the menu panel and the sudo setup; nothing for
// the others.
std::optional<json::value> driveMenu(SimulatedMac& mac, const json::object& o,
                                     const std::string& what);

// Needs the model, the sudo setup and the menu to exist, since it dereferences all three.
// runSimulator creates them before the loop runs the first driver task.
json::value stateOf(SimulatedMac& mac) {
  AppModel& m = *mac.model;
  json::object o;
  o["machineId"] = m.machineId();
  o["machineName"] = m.machineName();
  o["relay"] = m.relay();
  o["relayState"] = m.relayState().describe();
  o["hasPassword"] = m.hasPassword();
  // Null and an empty array mean different things to the driver: null says that the model has no
  // list at all, [] that it has one with no devices in it.
  if (m.trustedDeviceIds()) {
    json::array ids;
    for (const auto& id : *m.trustedDeviceIds()) ids.push_back(json::value(id));
    o["trusted"] = std::move(ids);
  } else {
    o["trusted"] = nullptr;
  }
  json::array confirm;
  for (const auto& id : m.devicesToConfirm()) confirm.push_back(json::value(id));
  o["devicesToConfirm"] = std::move(confirm);
  json::array devices;
  for (const MacDevice& d : m.devices()) {
    json::object dev;
    dev["id"] = d.id;
    dev["name"] = d.name;
    // A device without a last use has no such key, unlike "trusted" above, which is then null.
    if (d.lastUsedAt) dev["lastUsedAt"] = d.lastUsedAt->format();
    devices.push_back(std::move(dev));
  }
  o["devices"] = std::move(devices);
  o["hasEventAccess"] = m.hasEventAccess();
  o["launchAtLogin"] = m.launchAtLogin();
  o["keepAwakeOnPower"] = m.keepAwakeOnPower();
  o["fillsPasswordDialogs"] = m.fillsPasswordDialogs();
  o["approvalWait"] = m.approvalWait();
  o["sleepAssertion"] = m.sleepAssertion().has_value();
  o["pairing"] = m.invite().has_value();
  o["needsAttention"] = m.needsAttention();
  o["locked"] = mac.screen.locked();
  o["controlSocket"] = controlSocketPath(mac.system.home);
  o["controlSocketOpen"] = m.controlSocket() != nullptr;
  json::array log;
  for (const LogEntry& e : m.log()) {
    json::object entry;
    entry["date"] = e.date.format();
    entry["text"] = e.text;
    entry["isError"] = e.isError;
    log.push_back(std::move(entry));
  }
  o["log"] = std::move(log);
  o["sudoApprovals"] = kindName(mac.sudo->sudoApprovals().kind);
  o["sudoName"] = mac.sudo->sudoApprovals().name;
  o["iconDimmed"] = mac.menu->iconDimmed();
  return o;
}

json::value eventsOf(const SimScreen& screen) {
  json::array out;
  for (const SimScreen::Posted& p : screen.posted()) {
    json::object e;
    switch (p.type) {
      case SimScreen::Posted::Type::kMouseMoved:
        e["type"] = "mouseMoved";
        break;
      case SimScreen::Posted::Type::kKeyDown:
        e["type"] = "keyDown";
        break;
      case SimScreen::Posted::Type::kKeyUp:
        e["type"] = "keyUp";
        break;
    }
    e["keyCode"] = p.keyCode;
    e["flags"] = p.flags;
    // The UTF-16 units, as numbers: the typed text is the password.
    json::array units;
    // An "a" becomes [97]. A character outside the basic plane takes two units, so U+1F600 becomes
    // [55357, 56832].
    for (char16_t u : p.text) units.push_back(static_cast<int>(u));
    e["text"] = std::move(units);
    e["pid"] = p.targetPid;
    out.push_back(std::move(e));
  }
  return out;
}

json::value failure(std::string text) {
  json::object o;
  o["error"] = std::move(text);
  return o;
}

// Adds "ok" to the fields the action collected: {"dialog": 0} goes out as {"dialog": 0, "ok":
// true}. A failure has "error" and no "ok", which is how the driver tells them apart.
json::value done(json::object o = {}) {
  o["ok"] = true;
  return o;
}

// A missing key and a value that is not a string both give the empty string, so callers cannot
// tell these from a field sent empty.
std::string textField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// One driver line: what a person does in the menu or at the Mac.
Task<json::value> drive(SimulatedMac& mac, const json::object& o) {
  // Both parameters are references that must last across the awaits below. serveDriver sees to
  // that: it awaits this task while the parsed line stays in its own frame.
  AppModel& m = *mac.model;
  std::string what = textField(o, "do");
  // An empty result means that the action is not one of the menu's, and the search goes on here. A
  // failed menu action is a result too and ends the search.
  if (std::optional<json::value> menu = driveMenu(mac, o, what)) co_return std::move(*menu);
  if (what == "state") co_return stateOf(mac);
  if (what == "events") {
    json::object r;
    r["events"] = eventsOf(mac.screen);
    co_return done(std::move(r));
  }
  if (what == "clearEvents") {
    mac.screen.clearPosted();
    co_return done();
  }
  if (what == "startPairing") {
    m.startPairing();
    json::object r;
    r["invite"] = m.invite()->url();
    co_return done(std::move(r));
  }
  if (what == "stopPairing") {
    m.stopPairing();
    co_return done();
  }
  if (what == "savePassword") {
    // The model answers with a message when it refuses the password and with nothing when it has
    // saved it.
    std::optional<std::string> message = co_await m.savePassword(textField(o, "password"));
    if (message) co_return failure(*message);
    co_return done();
  }
  if (what == "removePassword") {
    m.removePassword();
    co_return done();
  }
  if (what == "confirm") {
    co_await m.confirmDevice(textField(o, "id"));
    co_return done();
  }
  if (what == "remove") {
    m.removeDevice(textField(o, "id"));
    co_return done();
  }
  if (what == "set") {
    const json::value* v = o.if_contains("value");
    std::string key = textField(o, "key");
    // Key and type are tested together, so a wrong type falls through to the failure at the end:
    // launchAtLogin with 1 is refused, since 1 is not a boolean. A number for approvalWait must
    // also pass isApprovalWait before it reaches the model.
    if (v != nullptr && v->is_bool() && key == "keepAwakeOnPower") {
      m.setKeepAwakeOnPower(v->get_bool());
    } else if (v != nullptr && v->is_bool() && key == "fillsPasswordDialogs") {
      m.setFillsPasswordDialogs(v->get_bool());
    } else if (v != nullptr && v->is_bool() && key == "launchAtLogin") {
      m.setLaunchAtLogin(v->get_bool());
    } else if (v != nullptr && v->is_int64() && key == "approvalWait" &&
               isApprovalWait(v->get_int64())) {
      m.setApprovalWait(v->get_int64());
    } else {
      co_return failure(
          "set takes keepAwakeOnPower, fillsPasswordDialogs or launchAtLogin "
          "with true or false, or approvalWait with an offered wait");
    }
    co_return done();
  }
  if (what == "lock" || what == "unlock") {
    // Both words share this line: "lock" compares equal and passes true, "unlock" passes false.
    mac.screen.setLocked(what == "lock");
    co_return done();
  }
  if (what == "accountPassword") {
    mac.account.setPassword(textField(o, "password"));
    co_return done();
  }
  if (what == "wake") {
    m.onWake();
    co_return done();
  }
  if (what == "network") {
    m.onNetworkSatisfied();
    co_return done();
  }
  if (what == "power") {
    // A missing source, null or any other value that is not a string clears the power source.
    const json::value* v = o.if_contains("source");
    if (v != nullptr && v->is_string()) {
      mac.power.source = std::string(v->get_string());
    } else {
      mac.power.source.reset();
    }
    co_return done();
  }
  if (what == "accessibility") {
    const json::value* v = o.if_contains("on");
    // Only a literal true turns the access on; a missing "on" or a value of another type turns it
    // off.
    mac.screen.eventAccess = v != nullptr && v->is_bool() && v->get_bool();
    co_return done();
  }
  if (what == "showDialog") {
    // A password dialog of the system's authentication agent.
    std::vector<std::string> lines;
    // Entries that are not strings are skipped, and without an array the dialog gets no lines.
    if (const json::value* v = o.if_contains("lines"); v != nullptr && v->is_array()) {
      for (const json::value& l : v->get_array()) {
        if (l.is_string()) lines.emplace_back(l.get_string());
      }
    }
    std::string kind = textField(o, "kind");
    // No kind, or an empty one, means an ordinary password dialog; an unknown word is refused
    // before a dialog is shown.
    SimAccessibility::Kind k = SimAccessibility::Kind::kPassword;
    if (kind == "twoStep") {
      k = SimAccessibility::Kind::kTwoStep;
    } else if (kind == "stubborn") {
      k = SimAccessibility::Kind::kStubborn;
    } else if (!kind.empty() && kind != "password") {
      co_return failure("kind is password, twoStep or stubborn");
    }
    json::object r;
    r["dialog"] = mac.accessibility.showDialog(std::move(lines), k);
    co_return done(std::move(r));
  }
  if (what == "dialog") {
    const json::value* v = o.if_contains("dialog");
    // The type is tested before the value is read, and the range before the cast to int. With two
    // dialogs shown, 0 and 1 pass and 2 is refused.
    if (v == nullptr || !v->is_int64() || v->get_int64() < 0 ||
        v->get_int64() >= mac.accessibility.dialogCount()) {
      co_return failure("dialog takes the number showDialog gave");
    }
    const SimAccessibility::Dialog& d = mac.accessibility.dialog(static_cast<int>(v->get_int64()));
    json::object r;
    switch (d.fate) {
      case SimAccessibility::Fate::kOpen:
        r["fate"] = "open";
        break;
      case SimAccessibility::Fate::kFilled:
        r["fate"] = "filled";
        break;
      case SimAccessibility::Fate::kCancelled:
        r["fate"] = "cancelled";
        break;
    }
    r["wrongPasswords"] = d.wrongPasswords;
    co_return done(std::move(r));
  }
  co_return failure("unknown action \"" + what + "\"");
}

// Returns nothing only for a word it does not know, so that drive can try its own actions. Unlike
// drive it is a plain function and cannot wait for anything.
std::optional<json::value> driveMenu(SimulatedMac& mac, const json::object& o,
                                     const std::string& what) {
  if (what == "panel") {
    mac.model->refresh();
    json::object r;
    r["panel"] = rowJSON(mac.menu->panel());
    return done(std::move(r));
  }
  if (what == "press") {
    // A click in the panel: the control of the row `id`, with `value`.
    Status s = mac.menu->perform(textField(o, "id"), textField(o, "value"));
    if (!s) return failure(s.error().message());
    return done();
  }
  if (what == "pasteboard") {
    json::object r;
    // Null tells an empty pasteboard from one that holds an empty text.
    if (mac.pasteboard.text()) {
      r["text"] = *mac.pasteboard.text();
    } else {
      r["text"] = nullptr;
    }
    return done(std::move(r));
  }
  if (what == "terminal") {
    // The command files opened in Terminal, with root.sh beside each.
    json::array files;
    for (const std::string& f : mac.sudoSystem.openedInTerminal()) files.push_back(json::value(f));
    json::object r;
    r["opened"] = std::move(files);
    return done(std::move(r));
  }
  if (what == "administrator") {
    // How the next administrator prompts answer.
    SudoSystem::Ran answer;
    if (const json::value* v = o.if_contains("exitStatus"); v != nullptr && v->is_int64()) {
      answer.exitStatus = static_cast<int>(v->get_int64());
    }
    answer.err = textField(o, "err");
    mac.sudoSystem.answerAdministrator(std::move(answer));
    return done();
  }
  if (what == "sudoPaths") {
    const SudoPaths& p = mac.sudo->paths();
    json::object r;
    r["installedChecker"] = p.installedChecker;
    r["approversFile"] = p.approversFile;
    r["pamFile"] = p.pamFile;
    r["pamModule"] = p.pamModule;
    r["helpers"] = p.helpers;
    return done(std::move(r));
  }
  return std::nullopt;
}

// Serves one connection, strictly one answer after each line, in order. The shared pointer in this
// frame keeps the socket alive until the task ends.
Task<void> serveDriver(SimulatedMac& mac, std::shared_ptr<Local::socket> socket) {
  asio::streambuf buffer(kMaxDriverLine);
  for (;;) {
    // This fails when the client closes the connection, and also when kMaxDriverLine bytes arrive
    // without a newline; either way the connection ends.
    auto [ec, n] = co_await asio::async_read_until(*socket, buffer, '\n', kUse);
    if (ec) co_return;
    // The count n includes the newline, but the buffer may already hold the start of the next
    // line. Taking and consuming exactly n bytes leaves that rest for the next round.
    std::string line(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
    buffer.consume(n);
    json::value answer;
    Result<json::value> parsed = json::parse(line);
    // A malformed line gets an error as its answer and the connection stays open. The test for an
    // object comes before get_object below, which needs one.
    if (!parsed || !parsed->is_object()) {
      answer = failure("a driver line is one JSON object");
    } else {
      answer = co_await drive(mac, parsed->get_object());
    }
    std::string out = json::compact(answer) + "\n";
    auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(out), kUse);
    (void)written;
    if (wec) co_return;
  }
}

// Goes on until the acceptor fails or is closed; runSimulator closes it at the end of the run.
Task<void> acceptDrivers(SimulatedMac& mac, Local::acceptor& acceptor) {
  for (;;) {
    auto socket = std::make_shared<Local::socket>(mac.loop.context());
    auto [ec] = co_await acceptor.async_accept(*socket, kUse);
    if (ec) co_return;
    // The new task is not awaited, so a driver that is slow or silent does not keep others from
    // connecting.
    spawn(mac.loop, serveDriver(mac, socket));
  }
}

}  // namespace

std::string defaultsPath(const std::string& home) {
  return home + "/Library/Preferences/" + Brand::keychainService("plist.json");
}
std::string keychainPath(const std::string& home) {
  return home + "/Library/Keychains/login-keychain.json";
}

// Returns an error if a folder, a store, the driver socket or the panel cannot be set up, and
// success once the loop has been stopped and everything is taken down.
Status runSimulator(const SimulatorOptions& options) {
  RealFileSystem& fs = RealFileSystem::instance();
  // These folders must exist before the two stores inside them are opened.
  for (const char* dir :
       {"/Library/Preferences", "/Library/Keychains", "/Library/Application Support/quillmoor"}) {
    if (Status s = fs.mkdirAll(options.home + dir, 0700); !s) return s;
  }
  auto defaults = SimDefaults::open(defaultsPath(options.home));
  if (!defaults) return defaults.error();
  auto keychain = SimKeychain::open(keychainPath(options.home));
  if (!keychain) return keychain.error();
  // Written before the model is built on these defaults. An empty option leaves the stored relay
  // as it is.
  if (!options.relay.empty()) (*defaults)->setString(defaultsKey::relayURL, options.relay);

  SimulatedMac mac(options, std::move(*defaults), std::move(*keychain));
  // A socket file left by an earlier run would make bind fail, so whatever has this path is
  // removed first.
  std::string driverPath =
      options.driverSocket.empty() ? options.home + "/driver.sock" : options.driverSocket;
  ::unlink(driverPath.c_str());
  Local::acceptor acceptor(mac.loop.context());
  boost::system::error_code ec;
  acceptor.open(Local{}, ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // it is reported.
  if (!ec) acceptor.bind(Local::endpoint(driverPath), ec);
  if (!ec) acceptor.listen(16, ec);
  if (ec) return Error::make("driver socket " + driverPath + ": " + ec.message());
  ::chmod(driverPath.c_str(), 0600);

  mac.model = std::make_unique<AppModel>(mac.platform);
  // With the home /tmp/h and no root given, the tree is /tmp/h/root, and the setup's temporary
  // folder /tmp/h/root/tmp.
  const std::string sudoRoot = options.sudoRoot.empty() ? options.home + "/root" : options.sudoRoot;
  SudoPaths sudoPaths = SudoPaths::forRoot(
      sudoRoot, sudoRoot + "/Applications/" + std::string(Brand::name) + ".app/Contents/Helpers");
  for (const std::string& dir : {sudoPaths.helpers, sudoRoot + "/etc/pam.d", sudoRoot + "/tmp"}) {
    if (Status s = fs.mkdirAll(dir, 0700); !s) return s;
  }
  // The order follows the references: the setup takes the model, and the menu takes both.
  mac.sudo =
      std::make_unique<SudoSetup>(*mac.model, mac.loop, mac.sudoSystem, mac.signer, sudoPaths,
                                  options.user, sudoRoot + "/tmp", std::string(Brand::version));
  mac.menu = std::make_unique<Menu>(*mac.model, *mac.sudo, mac.loop, mac.workspace, mac.pasteboard,
                                    mac.qr);
  // Quitting from the menu only stops the loop, so it goes through the same teardown as a signal.
  // The same holds for the handler below; both refer to mac, which outlives the run.
  mac.workspace.onQuit = [&] { mac.loop.stop(); };
  if (options.panelPort) {
    auto panel = PanelServer::start(mac.loop.executor(), *mac.menu, *options.panelPort);
    if (!panel) return panel.error();
    mac.panel = std::move(*panel);
    std::cerr << "panel page: http://127.0.0.1:" << mac.panel->port() << "/" << std::endl;
  }
  // Set before start is posted, so the entries logged while the model starts are printed too.
  mac.model->onLog = [](const LogEntry& e) {
    std::cerr << (e.isError ? "error: " : "") << e.text << std::endl;
  };
  asio::signal_set signals(mac.loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { mac.loop.stop(); });
  spawn(mac.loop, acceptDrivers(mac, acceptor));
  // Posted rather than called, so that the model starts on the running loop. The driver socket's
  // path is printed once start has returned.
  asio::post(mac.loop.context(), [&] {
    mac.model->start();
    std::cerr << "driver socket: " << driverPath << std::endl;
  });
  mac.loop.run();
  // The model goes first; its connection's last reads end as the socket
  // closes, and the tasks waiting on them with it.
  mac.panel.reset();
  // The teardown reverses the construction, so nothing is left holding a reference to an object
  // already gone: the menu uses the setup and the model, and the setup uses the model.
  mac.menu.reset();
  mac.sudo.reset();
  mac.model.reset();
  // Closing fails the accept that is still pending, which lets acceptDrivers return. The drain has
  // to come afterwards, because that failure is delivered through the loop, and before the return,
  // because the task refers to the local acceptor.
  acceptor.close();
  mac.loop.drain(std::chrono::milliseconds(500));
  ::unlink(driverPath.c_str());
  return ok();
}

}  // namespace qm::mac
