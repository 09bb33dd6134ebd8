// PasswordDialog: the screen work of filling a macOS password dialog (a
// prompt of the system's security agent or its local-authentication agent)
// once a phone approves. It finds such a dialog through the Accessibility
// API, describes it in two short lines, presses its cancel button on a
// deny, and on an approve types the saved password into its secure field,
// confirms and checks that it went away.
//
// It keeps nothing between calls: what a later call needs travels in the
// Found the caller keeps. Everything runs on the main thread; fill pauses
// with the loop's sleeps, leaving the thread free meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Mac/App/loop.h"
#include "Mac/App/platform.h"
#include "base/bytes.h"

namespace qm::mac {

struct FoundDialog {
  int32_t pid = 0;  // the agent process that owns the window
  Element window;
  std::string title;   // at most 160 characters
  std::string detail;  // at most 160 characters
  // A text line names this app's own keychain items: never filled.
  bool asksForAppSecret = false;
};

struct FillResult {
  enum class Kind { kFilled, kGone, kFailed };
  Kind kind = Kind::kGone;
  std::string message;  // for kFailed: shown to the user as it is
  static FillResult filled() { return {Kind::kFilled, {}}; }
  static FillResult gone() { return {Kind::kGone, {}}; }
  static FillResult failed(std::string m) { return {Kind::kFailed, std::move(m)}; }
};

namespace dialogText {
inline constexpr std::string_view kNoField = "Couldn't find the password field in the dialog.";
inline constexpr std::string_view kNotTaken =
    "The dialog didn't take the password. Type it on your Mac instead.";
inline constexpr std::string_view kStillOpen = "Typed your password, but the dialog is still open.";
inline constexpr std::string_view kDefaultTitle = "A password dialog";
inline constexpr std::string_view kDefaultDetail = "Asks for your Mac password";
}  // namespace dialogText

class PasswordDialog {
 public:
  // The code requirement a dialog's process must satisfy.
  static constexpr std::string_view kAgentRequirement =
      "anchor apple and (identifier \"com.apple.LocalAuthentication.UIAgent\" or identifier "
      "\"com.apple.SecurityAgent\")";
  static constexpr size_t kMaxDepth = 12;  // levels walked below a window
  static constexpr size_t kMaxLine = 160;  // characters of title and detail
  static constexpr double kMessagingTimeout = 1.0;
  static constexpr int kFieldLooks = 20;      // 100 ms apart, after the default button
  static constexpr int kLengthReadings = 10;  // 100 ms apart
  static constexpr int kClosingChecks = 20;   // 200 ms apart
  static constexpr uint16_t kSpaceKey = 49;   // carries each typed character
  static constexpr uint16_t kReturnKey = 36;

  // `loop` and `ax` must outlive the object.
  PasswordDialog(MainLoop& loop, Accessibility& ax) : loop_(loop), ax_(ax) {}

  // Scans the screen once: the first dialog window of the first agent
  // process that passes the peer check.
  std::optional<FoundDialog> find();
  // Same process, same window, same title and detail.
  static bool isSame(const FoundDialog& a, const FoundDialog& b);
  // Presses the cancel button when the dialog is still its process's first
  // dialog window; otherwise does nothing.
  void cancel(const FoundDialog& found);
  // Types `password` into the dialog and confirms it; at most about 8 s.
  Task<FillResult> fill(FoundDialog found, SecretString password);

  // The dialog's text lines, in tree order: Cf, default-ignorable and
  // U+2800 shown as U+FFFD, line breaks joined with a space, trimmed, empty
  // ones dropped.
  std::vector<std::string> textLines(Element window);
  FoundDialog describe(Element window, int32_t pid);

 private:
  std::vector<Element> collect(const std::vector<Element>& roots,
                               bool (PasswordDialog::*is)(Element), size_t depth = 1);
  std::vector<Element> under(Element window, bool (PasswordDialog::*is)(Element));
  bool isButton(Element e);
  bool isStaticText(Element e);
  bool isSecureField(Element e);
  std::vector<Element> dialogWindows(int32_t pid);
  std::optional<Element> cancelButton(Element window);
  std::optional<Element> defaultButton(Element window);
  std::optional<Element> currentWindow(const FoundDialog& found);
  std::optional<Element> firstSecureField(Element window);
  Task<bool> waitForLength(Element field, size_t length);
  void press(Element e) { ax_.perform(e, "AXPress"); }

  MainLoop& loop_;
  Accessibility& ax_;
};

}  // namespace qm::mac
