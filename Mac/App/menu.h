// The menu-bar panel as data: a tree of rows computed from the model, each
// with its texts, colour names, control and enabled and visible flags, and
// the actions its controls perform through the model. The AppKit panel
// draws these rows; the simulator draws them as a web page.
//
// The panel holds no logic of its own beyond its sections' transient input
// (a typed password, an error line, busy flags, "Copied"). Everything runs
// on the main thread; the save, the trust and the sudo changes are tasks
// there, and their busy flags keep a second click from starting a second
// run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mac/App/loop.h"
#include "Mac/App/pairing_view.h"
#include "Mac/App/sudo_setup.h"
#include "base/error.h"

namespace qm::mac {

class AppModel;

// What a row offers to click, type or switch.
enum class Control {
  kNone,
  kButton,       // `label`
  kLinkButton,   // a link-style caption button
  kDestructive,  // a link-style button marked destructive
  kSwitch,       // `on`
  kPicker,       // `choices`, `selected`
  kSecureField,  // placeholder `label`, text `value`
  kImage,        // the QR code: `qr`
};
std::string_view controlName(Control c);

struct Row {
  std::string id;  // the action its control performs, or the part it is
  std::string text;
  std::string detail;
  std::string color = "primary";  // of the text
  std::string detailColor = "secondary";
  std::string symbol;  // "checkmark.circle.fill", "iphone", "trash", ...
  std::string symbolColor;
  Control control = Control::kNone;
  std::string label;
  std::string value;  // a switch's "on"/"off", a field's text, a device id
  std::vector<std::pair<std::string, std::string>> choices;  // value, label
  std::string selected;
  std::optional<QrCode> qr;
  bool enabled = true;
  bool visible = true;
  std::vector<Row> children;

  // Depth first; nullptr when none has the id.
  const Row* find(std::string_view rowId) const;
};

// The system's side of a few controls.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // CGRequestPostEventAccess: true when granted at once.
  virtual bool requestPostEventAccess() = 0;
  // NSWorkspace openURL:.
  virtual void openURL(std::string_view url) = 0;
  // NSApp terminate:.
  virtual void quit() = 0;
};

inline constexpr std::string_view kAccessibilitySettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// "5 minutes ago", "yesterday": a relative time in words.
std::string relativeTime(Time then, Time now);
// "Jan 1, 2026" and "3:04 PM" (UTC on the simulated Mac).
std::string abbreviatedDate(Time t);
std::string shortTime(Time t);

class Menu {
 public:
  Menu(AppModel& model, SudoSetup& sudo, MainLoop& loop, Workspace& workspace,
       Pasteboard& pasteboard, QrEncoder& qr);
  ~Menu();

  // The panel now: header, pairing or setup and devices, options, activity,
  // quit; dividers as rows with the id "divider".
  Row panel();
  // The menu-bar icon is dimmed while the Mac is not ready.
  bool iconDimmed() const;

  // Performs the control of the row `id` (for a device's buttons, `value`
  // is the device id; for a switch "on" or "off"; for the picker the
  // seconds; for the password field the typed text). Errors for an unknown
  // or disabled control.
  Status perform(std::string_view id, std::string_view value = {});

  // Closing the panel forgets its sections' input.
  void closed();

  // Told after every action, and when a task an action started ends.
  std::function<void()> onChange;

 private:
  Row header() const;
  Row setupSection() const;
  Row devicesSection() const;
  Row pairingSection();
  Row optionsSection() const;
  Row activitySection() const;
  Task<void> save(std::weak_ptr<int> alive);
  Task<void> changeSudo(std::weak_ptr<int> alive, bool on);
  void changed() {
    if (onChange) onChange();
  }

  AppModel& model_;
  SudoSetup& sudo_;
  MainLoop& loop_;
  Workspace& workspace_;
  Pasteboard& pasteboard_;
  QrEncoder& qr_;

  // SetupSection
  std::string password_;
  std::optional<std::string> error_;
  bool isSaving_ = false;
  bool isChanging_ = false;
  // OptionsSection
  bool isChangingSudo_ = false;
  std::optional<std::string> sudoError_;
  // PairingSection, while the same invite is shown
  std::optional<PairingView> pairing_;

  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qm::mac
