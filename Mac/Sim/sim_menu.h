// The menu's system side on the simulated Mac: a pasteboard and a workspace
// that remember what they were given, and the QR-code generator, which
// here is libqrencode (the app itself uses Core Image's).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Mac/App/menu.h"
#include "Mac/App/pairing_view.h"

namespace qm::mac {

class SimPasteboard : public Pasteboard {
 public:
  void setPlainText(std::string_view text) override { text_ = std::string(text); }
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

class SimWorkspace : public Workspace {
 public:
  // What CGRequestPostEventAccess answers; `onGrant` sees every request.
  bool grants = false;
  std::function<void()> onQuit;

  bool requestPostEventAccess() override {
    ++accessRequests;
    return grants;
  }
  void openURL(std::string_view url) override { opened.emplace_back(url); }
  void quit() override {
    ++quits;
    if (onQuit) onQuit();
  }

  int accessRequests = 0;
  int quits = 0;
  std::vector<std::string> opened;
};

class QrencodeEncoder : public QrEncoder {
 public:
  std::optional<QrCode> encodeLevelM(std::string_view message) override;
};

}  // namespace qm::mac
