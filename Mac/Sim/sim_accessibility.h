// A simulated accessibility tree: processes with windows of elements, the
// on-screen window list, the code-signing check, and key events that land
// in the focused field of the process they are posted to. Dialogs of the
// system's authentication agent are built from their text lines and kind,
// and record what became of them: filled (confirmed with the account's
// password), cancelled, or still open.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Mac/App/platform.h"

namespace qm::mac {

// Marks a test may put among a node's strings: "AXStubborn", a field that
// ignores typed keys; "AXFrozen", one whose value cannot be set; "AXOpaque",
// one whose value cannot be read.
class SimAccessibility : public Accessibility {
 public:
  struct Node {
    std::map<std::string, std::string, std::less<>> strings;  // AXRole, AXValue ...
    std::map<std::string, int64_t, std::less<>> integers;     // AXNumberOfCharacters
    std::map<std::string, uint64_t, std::less<>> elements;    // AXCancelButton, AXWindow
    std::vector<uint64_t> children;
    std::function<void()> onPress;
  };
  struct Process {
    std::string ownerName;
    bool genuine = true;  // satisfies the agent requirement
    std::vector<uint64_t> windows;
  };
  enum class Kind {
    kPassword,  // text lines, a secure field, OK and Cancel
    kTwoStep,   // text lines, Continue and Cancel; Continue shows the field
    kStubborn,  // a password dialog whose field takes no typed keys
  };
  enum class Fate { kOpen, kFilled, kCancelled };
  struct Dialog {
    int32_t pid = 0;
    uint64_t window = 0;
    Fate fate = Fate::kOpen;
    int wrongPasswords = 0;
  };

  // `password` gives the account's password, the one a dialog accepts.
  explicit SimAccessibility(std::function<std::string()> password)
      : password_(std::move(password)) {}

  std::vector<WindowInfo> windowList() override;
  bool satisfiesRequirement(int32_t pid, std::string_view requirement) override;
  Element application(int32_t pid, double timeoutSeconds) override;
  std::optional<std::string> string(Element e, std::string_view attribute) override;
  std::optional<int64_t> integer(Element e, std::string_view attribute) override;
  std::optional<Element> element(Element e, std::string_view attribute) override;
  std::optional<std::vector<Element>> elements(Element e, std::string_view attribute) override;
  void setBoolean(Element e, std::string_view attribute, bool value) override;
  void setString(Element e, std::string_view attribute, std::string_view value) override;
  void perform(Element e, std::string_view action) override;
  void postKey(int32_t pid, const KeyEvent& event) override;

  // Adds an element; its token.
  uint64_t add(Node node);
  Node* node(uint64_t token);
  // Shows a dialog of `kind` with `lines` in a process named `owner`; its
  // number for dialog().
  int showDialog(std::vector<std::string> lines, Kind kind, std::string owner = "SecurityAgent",
                 int32_t pid = 501, bool genuine = true);
  const Dialog& dialog(int number) const { return dialogs_.at(static_cast<size_t>(number)); }
  int64_t dialogCount() const { return static_cast<int64_t>(dialogs_.size()); }
  // Closes a window: its elements go stale.
  void close(int32_t pid, uint64_t window);
  // Keys posted, with the process they went to.
  std::vector<std::pair<int32_t, KeyEvent>> keys;
  std::map<int32_t, Process> processes;

 private:
  static constexpr uint64_t kApplicationBase = 1ull << 40;
  void drop(uint64_t token);
  std::function<std::string()> password_;
  std::map<uint64_t, Node> nodes_;
  std::map<int32_t, uint64_t> focused_;  // the focused field of each process
  std::vector<Dialog> dialogs_;
  uint64_t next_ = 1;
};

}  // namespace qm::mac
