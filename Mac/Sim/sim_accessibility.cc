/*
 * Plays the accessibility tree of other processes from memory: windows, fields and buttons are
 * nodes in one table, found by token, while an application's token is made from its pid.
 * showDialog() builds a dialog's nodes and hangs its behaviour on the OK and Cancel buttons. A
 * client walks from application to window to children, focuses the field, types with postKey() or
 * sets the value, and presses OK, which compares the value with password_() and records the
 * dialog's fate. Closing a dialog drops its nodes, and their tokens then find nothing.
 */
#include "Mac/Sim/sim_accessibility.h"

#include <utility>

#include "base/unicode.h"

namespace qm::mac {

namespace {

// Joins surrogate pairs before encoding: D83D DE00 becomes 10000 + (3D << 10) + 200 = 1F600, all
// in hex. A high surrogate at the very end has no partner and is passed on as it is.
std::string utf8(const std::u16string& units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    unicode::appendRune(out, c);
  }
  return out;
}

}  // namespace

// One entry for each window, so a process with two open dialogs is listed twice and one with none
// is left out.
std::vector<WindowInfo> SimAccessibility::windowList() {
  std::vector<WindowInfo> out;
  for (const auto& [pid, p] : processes) {
    for (size_t i = 0; i < p.windows.size(); ++i) out.push_back(WindowInfo{p.ownerName, pid});
  }
  return out;
}

// The requirement text is ignored: the answer is the process's `genuine` flag, and an unknown pid
// fails.
bool SimAccessibility::satisfiesRequirement(int32_t pid, std::string_view) {
  auto it = processes.find(pid);
  return it != processes.end() && it->second.genuine;
}

// A pid gets an element whether it is known or not; elements() is where an unknown one shows. Node
// tokens have to stay below kApplicationBase, or elements() would take them for applications.
Element SimAccessibility::application(int32_t pid, double) {
  return Element{kApplicationBase + static_cast<uint32_t>(pid)};
}

SimAccessibility::Node* SimAccessibility::node(uint64_t token) {
  auto it = nodes_.find(token);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::optional<std::string> SimAccessibility::string(Element e, std::string_view attribute) {
  Node* n = node(e.token);
  if (n == nullptr) return std::nullopt;
  // A field that keeps its value to itself.
  if (attribute == "AXValue" && n->strings.contains("AXOpaque")) return std::nullopt;
  auto it = n->strings.find(attribute);
  if (it == n->strings.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> SimAccessibility::integer(Element e, std::string_view attribute) {
  Node* n = node(e.token);
  if (n == nullptr) return std::nullopt;
  auto it = n->integers.find(attribute);
  if (it == n->integers.end()) return std::nullopt;
  return it->second;
}

std::optional<Element> SimAccessibility::element(Element e, std::string_view attribute) {
  Node* n = node(e.token);
  if (n == nullptr) return std::nullopt;
  auto it = n->elements.find(attribute);
  if (it == n->elements.end()) return std::nullopt;
  return Element{it->second};
}

std::optional<std::vector<Element>> SimAccessibility::elements(Element e,
                                                               std::string_view attribute) {
  std::vector<Element> out;
  if (e.token >= kApplicationBase) {
    auto p = processes.find(static_cast<int32_t>(e.token - kApplicationBase));
    if (p == processes.end() || attribute != "AXWindows") return std::nullopt;
    for (uint64_t w : p->second.windows) out.push_back(Element{w});
    return out;
  }
  Node* n = node(e.token);
  if (n == nullptr || attribute != "AXChildren") return std::nullopt;
  for (uint64_t c : n->children) out.push_back(Element{c});
  return out;
}

// Only setting AXFocused to true has an effect. The element's AXWindow leads to the process that
// owns the window, and postKey() to that pid then types into this element. An element without
// AXWindow, such as a dialog's button, gets no focus.
void SimAccessibility::setBoolean(Element e, std::string_view attribute, bool value) {
  Node* n = node(e.token);
  if (n == nullptr || attribute != "AXFocused" || !value) return;
  auto w = n->elements.find("AXWindow");
  for (auto& [pid, p] : processes) {
    for (uint64_t win : p.windows) {
      if (w != n->elements.end() && w->second == win) focused_[pid] = e.token;
    }
  }
}

void SimAccessibility::setString(Element e, std::string_view attribute, std::string_view value) {
  if (Node* n = node(e.token);
      n != nullptr && attribute == "AXValue" && !n->strings.contains("AXFrozen")) {
    n->strings["AXValue"] = std::string(value);
  }
}

void SimAccessibility::perform(Element e, std::string_view action) {
  Node* n = node(e.token);
  if (n == nullptr || action != "AXPress" || !n->onPress) return;
  auto press = n->onPress;  // may drop the node
  press();
}

// Each event is recorded, but only the key-down of code 49 enters text, so a down and up pair
// types once. The text goes to the end of the pid's focused field.
void SimAccessibility::postKey(int32_t pid, const KeyEvent& event) {
  keys.emplace_back(pid, event);
  if (!event.down || event.keyCode != 49) return;
  auto f = focused_.find(pid);
  if (f == focused_.end()) return;
  Node* field = node(f->second);
  if (field == nullptr || field->strings.contains("AXStubborn")) return;
  field->strings["AXValue"] += utf8(event.text);
}

uint64_t SimAccessibility::add(Node n) {
  uint64_t token = next_++;
  nodes_.emplace(token, std::move(n));
  return token;
}

void SimAccessibility::drop(uint64_t token) {
  Node* n = node(token);
  if (n == nullptr) return;
  // Copied first, because erasing the node takes its list of children with it.
  std::vector<uint64_t> children = n->children;
  nodes_.erase(token);
  for (uint64_t c : children) drop(c);
}

void SimAccessibility::close(int32_t pid, uint64_t window) {
  auto p = processes.find(pid);
  if (p != processes.end()) std::erase(p->second.windows, window);
  drop(window);
  focused_.erase(pid);
}

int SimAccessibility::showDialog(std::vector<std::string> lines, Kind kind, std::string owner,
                                 int32_t pid, bool genuine) {
  // The number is the dialog's index in dialogs_, which the button handlers keep so as to find its
  // entry when they are pressed.
  const int number = static_cast<int>(dialogs_.size());
  dialogs_.push_back(Dialog{.pid = pid});
  Process& p = processes[pid];
  p.ownerName = std::move(owner);
  p.genuine = genuine;
  const uint64_t window = add(Node{.strings = {{"AXRole", "AXWindow"}}});
  dialogs_.back().window = window;
  p.windows.push_back(window);

  std::vector<uint64_t> children;
  for (std::string& line : lines) {
    children.push_back(add(Node{.strings = {{"AXRole", "AXStaticText"}, {"AXValue", line}}}));
  }
  auto makeField = [this, window, kind] {
    Node field{
        .strings = {{"AXRole", "AXTextField"}, {"AXSubrole", "AXSecureTextField"}, {"AXValue", ""}},
        .elements = {{"AXWindow", window}}};
    if (kind == Kind::kStubborn) field.strings["AXStubborn"] = "yes";
    return add(std::move(field));
  };
  // 0 means no field yet, so add() must not hand it out as a token.
  uint64_t field = kind == Kind::kTwoStep ? 0 : makeField();
  if (field != 0) children.push_back(field);
  const uint64_t ok = add(Node{.strings = {{"AXRole", "AXButton"}, {"AXTitle", "OK"}}});
  const uint64_t cancel = add(Node{.strings = {{"AXRole", "AXButton"}, {"AXTitle", "Cancel"}}});
  // A group in between, as real dialogs nest their controls.
  children.push_back(add(Node{.strings = {{"AXRole", "AXGroup"}}, .children = {ok, cancel}}));
  node(window)->children = std::move(children);

  node(cancel)->onPress = [this, number, pid, window] {
    dialogs_[static_cast<size_t>(number)].fate = Fate::kCancelled;
    close(pid, window);
  };
  node(ok)->onPress = [this, number, pid, window, makeField, kind] {
    Node* w = node(window);
    if (w == nullptr) return;
    // The first press of a two-step dialog shows its password field.
    if (kind == Kind::kTwoStep && node(window)->children.size() > 0) {
      bool hasField = false;
      for (uint64_t c : w->children) hasField |= node(c)->strings.contains("AXSubrole");
      if (!hasField) {
        uint64_t f = makeField();
        // The group is the last child, so the field goes just before it: line, group becomes line,
        // field, group. This press tests no password; the next one does.
        node(window)->children.insert(node(window)->children.end() - 1, f);
        return;
      }
    }
    for (uint64_t c : node(window)->children) {
      Node* n = node(c);
      if (!n->strings.contains("AXSubrole")) continue;
      if (n->strings["AXValue"] == password_()) {
        dialogs_[static_cast<size_t>(number)].fate = Fate::kFilled;
        // close() erases the node whose children this loop walks, so nothing but the return may
        // follow it.
        close(pid, window);
        return;
      }
      n->strings["AXValue"].clear();
      ++dialogs_[static_cast<size_t>(number)].wrongPasswords;
    }
  };
  return number;
}

}  // namespace qm::mac
