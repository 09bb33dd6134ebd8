// The pairing code as the menu shows it while the model pairs: the invite
// as a QR code for the iPhone's camera, a countdown to its expiry, and the
// "Copy code" and "Cancel" buttons.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/protocol.h"

namespace qm::mac {

class AppModel;

// "Code expires in M:SS": whole seconds left, never below 0 (61 s gives
// "1:01"; after the expiry, until the model stops pairing, "0:00").
std::string countdownText(Time expiresAt, Time now);

// A QR code's modules, row by row; true is dark.
struct QrCode {
  int size = 0;
  std::vector<bool> modules;
  bool dark(int x, int y) const { return modules[static_cast<size_t>(y * size + x)]; }
};

// Core Image's QR-code generator: the message bytes at error-correction
// level "M". Absent when no code can be made.
class QrEncoder {
 public:
  virtual ~QrEncoder() = default;
  virtual std::optional<QrCode> encodeLevelM(std::string_view message) = 0;
};

// The general pasteboard (NSPasteboard.generalPasteboard).
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // clearContents, then setString:forType:NSPasteboardTypeString.
  virtual void setPlainText(std::string_view text) = 0;
};

// The scale at which the code is drawn: 10 points a module.
inline constexpr int kQrScale = 10;

// The section's state while it stays on screen.
class PairingView {
 public:
  // Takes the invite the model shows now. REQUIRES: model.invite() is set.
  explicit PairingView(const AppModel& model);

  const PairingInvite& invite() const { return invite_; }
  std::string url() const;
  // The QR code of the invite URL, or absent when it cannot be made.
  std::optional<QrCode> qr(QrEncoder& encoder) const;
  // Absent while the model has no expiry.
  std::optional<std::string> countdown(const AppModel& model, Time now) const;
  bool copied() const { return copied_; }
  std::string copyLabel() const { return copied_ ? "Copied" : "Copy code"; }
  // Puts the invite URL on the pasteboard and relabels the button.
  void copy(Pasteboard& pasteboard);
  // Stops pairing in the model.
  static void cancel(AppModel& model);

 private:
  PairingInvite invite_;
  bool copied_ = false;
};

}  // namespace qm::mac
