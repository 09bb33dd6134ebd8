/*
 * Builds the menu as a tree of rows and carries out what its controls ask for. panel() makes the
 * whole tree anew from the model, the sudo setup and the menu's own state: typed password, error
 * texts and busy flags. perform() finds an action by control id, runs it and calls changed(), so
 * the ids given to controls by the section builders must match the keys of its table. Longer work
 * is spawned as tasks that hold a weak reference to alive_ and leave the menu alone once that has
 * expired.
 */
#include "Mac/App/menu.h"

#include <charconv>
#include <ctime>

#include "Mac/App/app_model.h"
#include "base/brand.h"
#include "core/signing.h"
#include "core/wait.h"

namespace qm::mac {

namespace {

constexpr size_t kActivityLines = 5;
const std::string kProduct(Brand::name);

Row divider() { return Row{.id = "divider"}; }

Row statusRow(std::string id, bool ok, std::string title, std::string detail) {
  Row r{.id = std::move(id), .text = std::move(title), .detail = std::move(detail)};
  r.symbol = ok ? "checkmark.circle.fill" : "exclamationmark.circle.fill";
  r.symbolColor = ok ? "green" : "orange";
  return r;
}

Row button(std::string id, std::string label, bool enabled = true) {
  return Row{.id = std::move(id),
             .control = Control::kButton,
             .label = std::move(label),
             .enabled = enabled};
}

// The state travels as the text "on" or "off". perform() compares with "on", so any other text
// switches the option off.
Row switchRow(std::string id, std::string title, std::string detail, bool on) {
  return Row{.id = std::move(id),
             .text = std::move(title),
             .detail = std::move(detail),
             .control = Control::kSwitch,
             .value = on ? "on" : "off"};
}

// The relay URL's host, or "the relay".
std::string relayHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "the relay";
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment go first, so that an "@" or ":" in them is not taken for part of
  // the host. With "u@h:80/p" after the scheme, rest becomes "u@h:80", then "h:80", then "h".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed host contains colons of its own, so it ends at the bracket and not at the first
  // colon: "[a:b]:80" gives "a:b". Without a closing bracket, everything after the opening one is
  // kept.
  if (rest.starts_with('[')) {
    rest = rest.substr(
        1, rest.find(']') == std::string_view::npos ? rest.size() - 1 : rest.find(']') - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return rest.empty() ? "the relay" : std::string(rest);
}

// Adds a plain "s" for every count but 1, so 0 gives "0 days"; a unit must form its plural that
// way.
std::string plural(int64_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// Breaks the time down in UTC, so abbreviatedDate and shortTime both show UTC. gmtime_r fills the
// caller's struct instead of a shared static one.
struct tm utc(Time t) {
  time_t s = static_cast<time_t>(t.unixSeconds());
  struct tm out {};
  gmtime_r(&s, &out);
  return out;
}

}  // namespace

// With no default case, a compiler's switch warning can point out a control added without a name.
// The return after the switch is reached only by a value outside the enumeration.
std::string_view controlName(Control c) {
  switch (c) {
    case Control::kNone:
      return "none";
    case Control::kButton:
      return "button";
    case Control::kLinkButton:
      return "link";
    case Control::kDestructive:
      return "destructive";
    case Control::kSwitch:
      return "switch";
    case Control::kPicker:
      return "picker";
    case Control::kSecureField:
      return "secureField";
    case Control::kImage:
      return "image";
  }
  return "none";
}

// Searches depth first, the row itself before its children, and gives the first match. Ids such as
// "device" and "divider" repeat, so for those only the first row is found. The pointer refers into
// this tree and is valid only as long as the tree is unchanged.
const Row* Row::find(std::string_view rowId) const {
  if (id == rowId) return this;
  for (const Row& c : children) {
    if (const Row* r = c.find(rowId)) return r;
  }
  return nullptr;
}

// Picks the largest fitting unit and drops the remainder: 5400 seconds ago is "1 hour ago", 20
// days ago is "2 weeks ago". "yesterday" means 24 to 48 hours back, whatever the calendar day.
std::string relativeTime(Time then, Time now) {
  // The cast truncates toward zero, so less than a second in either direction gives "now".
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  // The direction is remembered and the sign dropped, so that the thresholds below serve past and
  // future alike.
  bool future = s < 0;
  if (future) s = -s;
  auto phrase = [&](int64_t n, const char* unit) {
    return future ? "in " + plural(n, unit) : plural(n, unit) + " ago";
  };
  if (s == 0) return "now";
  if (s < 60) return phrase(s, "second");
  if (s < 3600) return phrase(s / 60, "minute");
  if (s < 86400) return phrase(s / 3600, "hour");
  int64_t days = s / 86400;
  if (days == 1) return future ? "tomorrow" : "yesterday";
  if (days < 7) return phrase(days, "day");
  if (days < 14) return future ? "next week" : "last week";
  return phrase(days / 7, "week");
}

std::string abbreviatedDate(Time t) {
  struct tm d = utc(t);
  char out[32];
  std::strftime(out, sizeof out, "%b %e, %Y", &d);
  std::string s = out;
  // "%e" pads single-digit days with a space.
  if (size_t p = s.find("  "); p != std::string::npos) s.erase(p, 1);
  return s;
}

std::string shortTime(Time t) {
  struct tm d = utc(t);
  // On the 12-hour clock both 0 and 12 show as 12, told apart by AM and PM; 13 becomes 1.
  int hour = d.tm_hour % 12 == 0 ? 12 : d.tm_hour % 12;
  char out[32];
  std::snprintf(out, sizeof out, "%d:%02d %s", hour, d.tm_min, d.tm_hour < 12 ? "AM" : "PM");
  return out;
}

Menu::Menu(AppModel& model, SudoSetup& sudo, MainLoop& loop, Workspace& workspace,
           Pasteboard& pasteboard, QrEncoder& qr)
    : model_(model),
      sudo_(sudo),
      loop_(loop),
      workspace_(workspace),
      pasteboard_(pasteboard),
      qr_(qr) {}

// Tasks still waiting hold only weak references to this token, so they find it expired when they
// resume and do not touch the menu.
Menu::~Menu() { alive_.reset(); }

bool Menu::iconDimmed() const { return model_.needsAttention(); }

// Drops the typed password, the errors and the pairing view, so that none of them shows at the
// next opening. isSaving_ and isChangingSudo_ are left alone: their tasks may still be running and
// clear them at the end.
void Menu::closed() {
  password_.clear();
  error_.reset();
  isChanging_ = false;
  sudoError_.reset();
  pairing_.reset();
}

// Not const, because building the tree also creates or drops the pairing view. An open invite
// replaces both the setup and the devices sections; the options stay in either case.
Row Menu::panel() {
  Row p{.id = "panel"};
  p.children.push_back(header());
  p.children.push_back(divider());
  if (model_.invite()) {
    p.children.push_back(pairingSection());
  } else {
    // The setup section starts fresh each time it is shown again.
    if (pairing_) {
      pairing_.reset();
      password_.clear();
      error_.reset();
      isChanging_ = false;
    }
    p.children.push_back(setupSection());
    p.children.push_back(devicesSection());
  }
  p.children.push_back(divider());
  p.children.push_back(optionsSection());
  if (!model_.log().empty()) p.children.push_back(activitySection());
  p.children.push_back(divider());
  p.children.push_back(button("quit", "Quit " + kProduct));
  return p;
}

// Only the connecting and offline states set a detail color; when connected the row keeps its
// default.
Row Menu::header() const {
  Row h{.id = "header", .text = kProduct};
  const RelayState& state = model_.relayState();
  switch (state.kind()) {
    case RelayState::Kind::kConnected:
      h.detail = "Ready. Your iPhone can reach this Mac from anywhere.";
      break;
    case RelayState::Kind::kConnecting:
      h.detail = "Connecting to " + relayHost(model_.relay()) + "\u2026";
      h.detailColor = "orange";
      break;
    case RelayState::Kind::kOffline:
      h.detail = "Offline: " + state.reason() + ". Retrying\u2026";
      h.detailColor = "orange";
      break;
  }
  return h;
}

// The password field appears when nothing is saved or while the user is changing the password. The
// Cancel and Remove links belong to the second case only, since without a saved password there is
// nothing to go back to or remove.
Row Menu::setupSection() const {
  Row s{.id = "setup"};
  const bool access = model_.hasEventAccess();
  Row a = statusRow("accessibility", access, "Accessibility access",
                    access ? "Lets " + kProduct +
                                 " type on the lock screen and into password "
                                 "dialogs."
                           : "Needed to type your password on the lock screen and into password "
                             "dialogs.");
  if (!access) a.children.push_back(button("grant", "Grant\u2026"));
  s.children.push_back(std::move(a));

  const bool saved = model_.hasPassword();
  Row pw = statusRow("password", saved, "Mac password",
                     saved ? "Saved in your keychain. It never leaves this Mac."
                           : kProduct + " types it on the lock screen when your iPhone approves.");
  if (saved && !isChanging_) pw.children.push_back(button("changePassword", "Change\u2026"));
  s.children.push_back(std::move(pw));

  if (!saved || isChanging_) {
    Row field{.id = "passwordField",
              .control = Control::kSecureField,
              .label = "Login password for " + sudo_.userName()};
    // The field shows dots, never the typed text.
    for (size_t i = 0; i < password_.size(); ++i) field.value += "\u2022";
    // The same two conditions are checked again in perform(), because the action can also arrive
    // without a click on this button.
    field.children.push_back(button("savePassword", "Save", !password_.empty() && !isSaving_));
    s.children.push_back(std::move(field));
    if (error_) {
      s.children.push_back(Row{.id = "passwordError", .text = *error_, .color = "red"});
    }
    if (isChanging_) {
      Row links{.id = "changeLinks"};
      links.children.push_back(
          Row{.id = "cancelChange", .control = Control::kLinkButton, .label = "Cancel"});
      links.children.push_back(Row{.id = "removePassword",
                                   .control = Control::kDestructive,
                                   .label = "Remove saved password"});
      s.children.push_back(std::move(links));
    }
  }
  return s;
}

// Gives each phone one note, chosen in a fixed order: waiting for confirmation first, then
// trusted, then not confirmed. A phone waiting for confirmation therefore gets the question and
// the Trust button even when it is missing from the trusted set.
Row Menu::devicesSection() const {
  Row d{.id = "devices"};
  Row head{.id = "devicesHeader", .text = "Paired iPhones"};
  head.children.push_back(button("pairIPhone", "Pair iPhone\u2026"));
  d.children.push_back(std::move(head));
  if (model_.devices().empty()) {
    d.children.push_back(Row{.id = "noDevices",
                             .text = "None yet. Pair your iPhone to get started.",
                             .color = "secondary"});
  }
  // The set may be absent, which is not the same as empty. When absent, no phone is called
  // unconfirmed; when empty, every phone not waiting for confirmation is.
  const auto& trusted = model_.trustedDeviceIds();
  for (const MacDevice& dev : model_.devices()) {
    Row r{.id = "device", .text = dev.name, .symbol = "iphone", .value = dev.id};
    r.detail =
        "Key " + keyFingerprint(dev.publicKey) + " \u00b7 paired " + abbreviatedDate(dev.pairedAt);
    const bool toConfirm = model_.devicesToConfirm().contains(dev.id);
    Row note{.id = "deviceNote"};
    if (toConfirm) {
      note.text = "Is this your iPhone? Check that " + kProduct +
                  " on it shows the same key on this Mac's page.";
      note.color = "orange";
    } else if (!trusted || trusted->contains(dev.id)) {
      if (dev.lastUsedAt) {
        note.text = "Last used " + relativeTime(*dev.lastUsedAt, loop_.now());
        note.color = "secondary";
      } else {
        // A phone never used still gets its note row, only hidden, so each device row has the same
        // first child.
        note.visible = false;
      }
    } else {
      note.text =
          "Not confirmed on this Mac, so it can't unlock or approve. Remove it, and pair again "
          "if it's yours.";
      note.color = "orange";
    }
    r.children.push_back(std::move(note));
    if (toConfirm) {
      Row trust = button("trust", "Trust");
      // perform() receives only a control id and a value, and the id "trust" is the same for every
      // phone. The value must therefore name the device; the remove button below does likewise.
      trust.value = dev.id;
      r.children.push_back(std::move(trust));
    }
    Row remove{.id = "remove",
               .detail = "Remove this iPhone",
               .symbol = "trash",
               .control = Control::kButton,
               .value = dev.id};
    r.children.push_back(std::move(remove));
    d.children.push_back(std::move(r));
  }
  return d;
}

// Requires an open invite, which it dereferences at once; panel() checks for one before calling.
Row Menu::pairingSection() {
  const PairingInvite& invite = *model_.invite();
  // The view belongs to one invite. A different token means a new code was issued, so the view is
  // rebuilt and nothing from the previous code stays on show.
  if (!pairing_ || pairing_->invite().token != invite.token) pairing_.emplace(model_);
  Row p{.id = "pairing"};
  p.children.push_back(Row{.id = "pairingTitle", .text = "Scan with your iPhone's Camera"});
  // When no code can be made, only the image is left out; the help text and the buttons, including
  // the one that copies the code, still appear.
  if (std::optional<QrCode> code = pairing_->qr(qr_)) {
    Row image{.id = "qr", .control = Control::kImage, .value = pairing_->url()};
    image.qr = std::move(code);
    p.children.push_back(std::move(image));
  }
  p.children.push_back(Row{.id = "pairingHelp",
                           .text = "Install " + kProduct +
                                   " on your iPhone first. Scanning the code opens it and pairs.",
                           .color = "secondary"});
  if (std::optional<std::string> left = pairing_->countdown(model_, loop_.now())) {
    p.children.push_back(Row{.id = "countdown", .text = *left, .color = "secondary"});
  }
  Row buttons{.id = "pairingButtons"};
  buttons.children.push_back(button("copyCode", pairing_->copyLabel()));
  buttons.children.push_back(button("cancelPairing", "Cancel"));
  p.children.push_back(std::move(buttons));
  return p;
}

Row Menu::optionsSection() const {
  Row o{.id = "options"};
  o.children.push_back(switchRow("keepAwake", "Keep Mac awake on power adapter",
                                 "A sleeping Mac can't be reached. On battery it sleeps as usual.",
                                 model_.keepAwakeOnPower()));
  o.children.push_back(switchRow("openAtLogin", "Open at login", "", model_.launchAtLogin()));
  o.children.push_back(switchRow("fillDialogs", "Fill in password dialogs from iPhone",
                                 "When a dialog asks for your Mac password (1Password, System "
                                 "Settings), approve it on your iPhone and " +
                                     kProduct + " types the password.",
                                 model_.fillsPasswordDialogs()));

  // Without the helper programs the menu cannot change the sudo setup itself. The texts then name
  // the script to run, the button is hidden, and perform() refuses its action.
  const bool helpers = sudo_.hasHelperPrograms();
  const std::string action = helpers ? "turn this on" : "run scripts/enable-mac-sudo.sh";
  const std::string update = helpers ? "update this" : "run scripts/enable-mac-sudo.sh again";
  const SudoApprovals& state = sudo_.sudoApprovals();
  Row sudo{.id = "sudo", .text = "Approve sudo from iPhone"};
  std::string label;
  using Kind = SudoApprovals::Kind;
  switch (state.kind) {
    case Kind::kOff:
      sudo.detail = "sudo asks for your password. To approve it with your iPhone first, " + action +
                    ". The first time, macOS has you finish in Terminal.";
      label = "Turn on\u2026";
      break;
    case Kind::kLineLeftOver:
      sudo.detail = "sudo asks for your password. " + kProduct +
                    "'s line stays in /etc/pam.d/sudo_local until you remove it; macOS only lets "
                    "Terminal change that file.";
      label = "Turn on\u2026";
      break;
    case Kind::kOn:
      sudo.detail = "sudo waits for your iPhone first, then asks for your password.";
      label = "Turn off\u2026";
      break;
    case Kind::kOutdated:
      sudo.detail = state.name + " can't approve sudo yet. To add it, " + update + ".";
      label = "Update\u2026";
      break;
    case Kind::kStale:
      sudo.detail = state.name + " isn't paired anymore but can still approve sudo. To take it " +
                    "out, " + update + ".";
      label = "Update\u2026";
      break;
    case Kind::kOtherVersion:
      sudo.detail =
          "sudo still uses another version of " + kProduct + ". To use this one, " + update + ".";
      label = "Update\u2026";
      break;
  }
  // These three states need the user to do something, while off, on and a left-over line are shown
  // in the normal color.
  if (state.kind == Kind::kOutdated || state.kind == Kind::kStale ||
      state.kind == Kind::kOtherVersion) {
    sudo.detailColor = "orange";
  }
  // The button is disabled while a change runs; changeSudo clears the flag and calls changed()
  // when it is over.
  Row sudoButton = button("sudoButton", label, !isChangingSudo_);
  sudoButton.visible = helpers;
  sudo.children.push_back(std::move(sudoButton));
  o.children.push_back(std::move(sudo));
  if (state.kind == Kind::kLineLeftOver) {
    o.children.push_back(button("removeSudoLine", "Remove the line in Terminal\u2026"));
  }
  if (sudoError_) o.children.push_back(Row{.id = "sudoError", .text = *sudoError_, .color = "red"});

  Row wait{.id = "wait",
           .text = "Wait for iPhone",
           .detail =
               "How long sudo and password dialogs wait before they ask for your password. "
               "In Terminal, press Enter to type it sooner.",
           .control = Control::kPicker,
           .label = "Wait for iPhone"};
  for (int64_t seconds : approvalWaits) {
    // The choice's key is the number of seconds as plain decimal text. The selection below uses
    // the same form, and perform() parses it back.
    wait.choices.emplace_back(std::to_string(seconds), approvalWaitName(seconds));
  }
  wait.selected = std::to_string(model_.approvalWait());
  o.children.push_back(std::move(wait));
  return o;
}

// Shows the first kActivityLines entries in the log's own order. The counter is compared before it
// is raised, so five entries are added and the sixth ends the loop.
Row Menu::activitySection() const {
  Row a{.id = "activity", .text = "Recent activity"};
  size_t n = 0;
  for (const LogEntry& e : model_.log()) {
    if (n++ == kActivityLines) break;
    a.children.push_back(Row{.id = "logEntry",
                             .text = e.text,
                             .detail = shortTime(e.date),
                             .color = e.isError ? "red" : "primary"});
  }
  return a;
}

// Saves the typed password and then updates the menu. The token is checked before the first use of
// a member, since the menu may be gone by the time the task starts, and again after the wait,
// during which it may have been destroyed.
Task<void> Menu::save(std::weak_ptr<int> alive) {
  if (alive.expired()) co_return;
  std::optional<std::string> message = co_await model_.savePassword(password_);
  if (alive.expired()) co_return;
  error_ = message;
  isSaving_ = false;
  // No message means success. After a failure the typed text and the open field stay, so the user
  // can try again below the error.
  if (!message) {
    password_.clear();
    isChanging_ = false;
  }
  // The changed() in perform() came before this result was known, so the outcome needs a call of
  // its own.
  changed();
}

// Follows the same pattern as save(), with a check of the token on both sides of the wait.
Task<void> Menu::changeSudo(std::weak_ptr<int> alive, bool on) {
  if (alive.expired()) co_return;
  std::optional<std::string> message = co_await sudo_.setSudoApprovals(on);
  if (alive.expired()) co_return;
  // An empty message ends the change without showing an error; only a message with text is kept
  // for the panel.
  if (message && !message->empty()) sudoError_ = *message;
  isChangingSudo_ = false;
  changed();
}

// Runs the action named by id, with value carrying the typed text, the switch state, the device id
// or the chosen wait. An unknown id returns an error before changed() is called; a known one leads
// to changed() even when its action reports an error.
Status Menu::perform(std::string_view id, std::string_view value) {
  using Action = std::function<Status()>;
  const std::string v(value);
  auto done = [] { return ok(); };
  // The table is built anew on each call. Its lambdas borrow v and done from this call, which
  // works because the chosen one runs before perform() returns; a spawned task must take copies
  // instead.
  const std::map<std::string_view, Action> actions = {
      {"grant",
       [&] {
         // The settings page opens only when the request does not report access as granted.
         if (!workspace_.requestPostEventAccess()) workspace_.openURL(kAccessibilitySettingsURL);
         return done();
       }},
      {"changePassword",
       [&] {
         isChanging_ = true;
         return done();
       }},
      {"passwordField",
       [&] {
         password_ = v;
         return done();
       }},
      {"savePassword",
       [&] {
         // Return in an empty field, or a second click while saving, does
         // nothing.
         if (password_.empty() || isSaving_) return done();
         // Set before the task is spawned, so that a second click is turned away even if the task
         // has not started yet.
         isSaving_ = true;
         spawn(loop_, save(alive_));
         return done();
       }},
      {"cancelChange",
       [&] {
         isChanging_ = false;
         password_.clear();
         error_.reset();
         return done();
       }},
      {"removePassword",
       [&] {
         model_.removePassword();
         isChanging_ = false;
         return done();
       }},
      {"pairIPhone",
       [&] {
         model_.startPairing();
         return done();
       }},
      {"trust",
       [&] {
         // The lambda captures nothing and takes everything as parameters. Parameters are kept in
         // the coroutine's frame, whereas captures would vanish with the temporary lambda at the
         // end of this statement, while the task still waits. The device id is copied for the same
         // reason, and the menu is used only if the token is alive.
         spawn(loop_,
               [](AppModel& m, std::string deviceId, std::weak_ptr<int> alive,
                  Menu* menu) -> Task<void> {
                 co_await m.confirmDevice(deviceId);
                 if (!alive.expired()) menu->changed();
               }(model_, v, alive_, this));
         return done();
       }},
      {"remove",
       [&] {
         model_.removeDevice(v);
         return done();
       }},
      {"keepAwake",
       [&] {
         model_.setKeepAwakeOnPower(v == "on");
         return done();
       }},
      {"openAtLogin",
       [&] {
         model_.setLaunchAtLogin(v == "on");
         return done();
       }},
      {"fillDialogs",
       [&] {
         model_.setFillsPasswordDialogs(v == "on");
         return done();
       }},
      {"sudoButton",
       [&]() -> Status {
         // Repeats the conditions under which the panel disables or hides the button, and answers
         // with an error where the save action quietly does nothing.
         if (isChangingSudo_ || !sudo_.hasHelperPrograms()) {
           return Error::make("the sudo button is not available");
         }
         isChangingSudo_ = true;
         sudoError_.reset();
         // Only the state kOn asks for turning off. Every other state, including the outdated,
         // stale and other-version ones behind the Update button, asks for turning on.
         spawn(loop_, changeSudo(alive_, sudo_.sudoApprovals().kind != SudoApprovals::Kind::kOn));
         return done();
       }},
      {"removeSudoLine",
       [&] {
         sudoError_ = sudo_.removeSudoLineInTerminal();
         return done();
       }},
      {"wait",
       [&]() -> Status {
         int64_t seconds = 0;
         auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
         // The whole text must be a number and one of the offered waits. "30s" fails because
         // parsing stops at the "s", and empty text fails because there are no digits.
         if (ec != std::errc() || end != v.data() + v.size() || !isApprovalWait(seconds))
           return Error::make("not an offered wait");
         model_.setApprovalWait(seconds);
         return done();
       }},
      {"copyCode",
       [&]() -> Status {
         if (!model_.invite()) return Error::make("no pairing code is shown");
         // The action may come before panel() has built a view for the current invite, so the view
         // is created here under the same token rule as in pairingSection().
         if (!pairing_ || pairing_->invite().token != model_.invite()->token) {
           pairing_.emplace(model_);
         }
         pairing_->copy(pasteboard_);
         return done();
       }},
      {"cancelPairing",
       [&] {
         // Leaves pairing_ as it is; panel() drops the view the next time it is built without an
         // invite.
         PairingView::cancel(model_);
         return done();
       }},
      {"quit",
       [&] {
         workspace_.quit();
         return done();
       }},
  };
  auto action = actions.find(id);
  if (action == actions.end()) return Error::make("no control " + std::string(id));
  Status s = action->second();
  changed();
  return s;
}

}  // namespace qm::mac
