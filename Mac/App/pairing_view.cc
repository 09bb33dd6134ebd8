#include "Mac/App/pairing_view.h"

#include <cstdio>

#include "Mac/App/app_model.h"

namespace qm::mac {

std::string countdownText(Time expiresAt, Time now) {
  // Cut to whole seconds: a part of a second left counts as none.
  int64_t left = std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count();
  if (left < 0) left = 0;
  char out[64];
  std::snprintf(out, sizeof out, "Code expires in %lld:%02lld", static_cast<long long>(left / 60),
                static_cast<long long>(left % 60));
  return out;
}

PairingView::PairingView(const AppModel& model) : invite_(*model.invite()) {}

std::string PairingView::url() const { return invite_.url(); }

std::optional<QrCode> PairingView::qr(QrEncoder& encoder) const {
  return encoder.encodeLevelM(url());
}

std::optional<std::string> PairingView::countdown(const AppModel& model, Time now) const {
  if (!model.pairingExpiresAt()) return std::nullopt;
  return countdownText(*model.pairingExpiresAt(), now);
}

void PairingView::copy(Pasteboard& pasteboard) {
  pasteboard.setPlainText(url());
  copied_ = true;
}

void PairingView::cancel(AppModel& model) { model.stopPairing(); }

}  // namespace qm::mac
