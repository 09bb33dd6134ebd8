#include "Mac/App/password_dialog.h"

#include <algorithm>
#include <set>
#include <utility>

#include "AppCore/brand.h"
#include "base/grapheme.h"
#include "base/unicode.h"

namespace qm::mac {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOwnerNames[] = {"coreautha", "SecurityAgent"};

bool isNewline(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Characters that would show as nothing, or reorder or hide what follows,
// are shown as the replacement character instead.
bool hidden(char32_t c) {
  return c == 0x2800 || unicode::isFormat(c) || unicode::isDefaultIgnorable(c);
}

// One text element's value as one line.
std::string oneLine(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size();) {
    unicode::Decoded d = unicode::decodeRune(value, i);
    i += d.width;
    if (isNewline(d.rune)) {
      // CR LF is one character, and one break.
      if (d.rune == '\r' && i < value.size() && value[i] == '\n') ++i;
      out += ' ';
      continue;
    }
    unicode::appendRune(out, hidden(d.rune) ? unicode::kReplacement : d.rune);
  }
  size_t start = out.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  size_t end = out.find_last_not_of(" \t");
  return out.substr(start, end - start + 1);
}

std::string cut(std::string_view s, size_t characters) {
  std::vector<std::string_view> g = unicode::graphemes(s);
  if (g.size() <= characters) return std::string(s);
  std::string out;
  for (size_t i = 0; i < characters; ++i) out += g[i];
  return out;
}

std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unicode::Decoded d = unicode::decodeRune(s, i);
    i += d.width;
    if (d.rune >= 0x10000) {
      char32_t v = d.rune - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.rune);
    }
  }
  return out;
}

}  // namespace

bool PasswordDialog::isButton(Element e) { return ax_.string(e, "AXRole") == "AXButton"; }
bool PasswordDialog::isStaticText(Element e) { return ax_.string(e, "AXRole") == "AXStaticText"; }
bool PasswordDialog::isSecureField(Element e) {
  return ax_.string(e, "AXSubrole") == "AXSecureTextField";
}

std::vector<Element> PasswordDialog::collect(const std::vector<Element>& roots,
                                             bool (PasswordDialog::*is)(Element), size_t depth) {
  std::vector<Element> out;
  for (Element e : roots) {
    if ((this->*is)(e)) out.push_back(e);
    if (depth < kMaxDepth) {
      std::vector<Element> below =
          collect(ax_.elements(e, "AXChildren").value_or(std::vector<Element>{}), is, depth + 1);
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  return out;
}

std::vector<Element> PasswordDialog::under(Element window, bool (PasswordDialog::*is)(Element)) {
  return collect(ax_.elements(window, "AXChildren").value_or(std::vector<Element>{}), is);
}

std::optional<Element> PasswordDialog::firstSecureField(Element window) {
  std::vector<Element> fields = under(window, &PasswordDialog::isSecureField);
  if (fields.empty()) return std::nullopt;
  return fields.front();
}

std::optional<Element> PasswordDialog::cancelButton(Element window) {
  if (std::optional<Element> b = ax_.element(window, "AXCancelButton")) return b;
  std::vector<Element> buttons = under(window, &PasswordDialog::isButton);
  for (Element b : buttons) {
    std::optional<std::string> label = ax_.string(b, "AXTitle");
    if (!label || label->empty()) label = ax_.string(b, "AXDescription");
    if (label == "Cancel") return b;
  }
  if (buttons.size() == 2) return buttons[1];
  return std::nullopt;
}

std::optional<Element> PasswordDialog::defaultButton(Element window) {
  std::vector<Element> buttons = under(window, &PasswordDialog::isButton);
  if (buttons.size() != 2) return std::nullopt;
  std::optional<Element> cancel = cancelButton(window);
  if (!cancel) return std::nullopt;
  for (Element b : buttons) {
    if (b != *cancel) return b;
  }
  return std::nullopt;
}

std::vector<Element> PasswordDialog::dialogWindows(int32_t pid) {
  Element app = ax_.application(pid, kMessagingTimeout);
  std::vector<Element> dialogs;
  for (Element w : ax_.elements(app, "AXWindows").value_or(std::vector<Element>{})) {
    if (firstSecureField(w)) {
      dialogs.push_back(w);
      continue;
    }
    // A dialog that shows its password field only after its other button
    // is pressed.
    std::vector<Element> buttons = under(w, &PasswordDialog::isButton);
    if (buttons.size() != 2) continue;
    std::optional<Element> cancel = cancelButton(w);
    if (cancel && (buttons[0] != *cancel || buttons[1] != *cancel)) dialogs.push_back(w);
  }
  return dialogs;
}

std::vector<std::string> PasswordDialog::textLines(Element window) {
  std::vector<std::string> lines;
  for (Element t : under(window, &PasswordDialog::isStaticText)) {
    std::optional<std::string> value = ax_.string(t, "AXValue");
    if (!value) continue;
    std::string line = oneLine(*value);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

FoundDialog PasswordDialog::describe(Element window, int32_t pid) {
  std::vector<std::string> lines = textLines(window);
  FoundDialog found{.pid = pid, .window = window};
  found.title = cut(lines.empty() ? dialogText::kDefaultTitle : lines.front(), kMaxLine);
  found.detail = cut(lines.size() >= 2 ? lines.back() : dialogText::kDefaultDetail, kMaxLine);
  const std::string markers[] = {std::string(Brand::name) + ":", Brand::keychainService("")};
  found.asksForAppSecret = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return std::any_of(std::begin(markers), std::end(markers),
                       [&](const std::string& m) { return l.find(m) != std::string::npos; });
  });
  return found;
}

std::optional<FoundDialog> PasswordDialog::find() {
  std::vector<int32_t> pids;
  for (const WindowInfo& w : ax_.windowList()) {
    if (!w.ownerName || !w.ownerPid) continue;
    if (std::find(std::begin(kOwnerNames), std::end(kOwnerNames), *w.ownerName) ==
        std::end(kOwnerNames)) {
      continue;
    }
    if (*w.ownerPid < INT32_MIN || *w.ownerPid > INT32_MAX) continue;
    const auto pid = static_cast<int32_t>(*w.ownerPid);
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  for (int32_t pid : pids) {
    if (!ax_.satisfiesRequirement(pid, kAgentRequirement)) continue;
    std::vector<Element> windows = dialogWindows(pid);
    if (windows.empty()) continue;
    return describe(windows.front(), pid);
  }
  return std::nullopt;
}

bool PasswordDialog::isSame(const FoundDialog& a, const FoundDialog& b) {
  return a.pid == b.pid && a.window == b.window && a.title == b.title && a.detail == b.detail;
}

std::optional<Element> PasswordDialog::currentWindow(const FoundDialog& found) {
  if (!ax_.satisfiesRequirement(found.pid, kAgentRequirement)) return std::nullopt;
  std::vector<Element> windows = dialogWindows(found.pid);
  if (windows.empty()) return std::nullopt;
  if (describe(windows.front(), found.pid).title != found.title) return std::nullopt;
  return windows.front();
}

void PasswordDialog::cancel(const FoundDialog& found) {
  std::vector<Element> windows = dialogWindows(found.pid);
  if (windows.empty() || windows.front() != found.window) return;
  if (std::optional<Element> b = cancelButton(windows.front())) press(*b);
}

Task<bool> PasswordDialog::waitForLength(Element field, size_t length) {
  for (int i = 0; i < kLengthReadings; ++i) {
    std::optional<int64_t> n = ax_.integer(field, "AXNumberOfCharacters");
    if (!n) {
      std::optional<std::string> value = ax_.string(field, "AXValue");
      // A field that reports no length counts as holding the password.
      if (!value) co_return true;
      n = static_cast<int64_t>(unicode::graphemeCount(*value));
      secureClear(*value);
    }
    if (*n == static_cast<int64_t>(length)) co_return true;
    co_await loop_.sleep(100ms);
  }
  co_return false;
}

Task<FillResult> PasswordDialog::fill(FoundDialog found, SecretString password) {
  // 1. Still the dialog the phone approved.
  if (found.asksForAppSecret) co_return FillResult::gone();
  std::optional<Element> w = currentWindow(found);
  if (!w || !isSame(describe(*w, found.pid), found)) co_return FillResult::gone();

  // 2. The password field, behind the default button in a two-step dialog.
  std::optional<Element> field = firstSecureField(*w);
  if (!field) {
    std::optional<Element> next = defaultButton(*w);
    if (!next) co_return FillResult::failed(std::string(dialogText::kNoField));
    press(*next);
    for (int i = 0; i < kFieldLooks && !field; ++i) {
      co_await loop_.sleep(100ms);
      field = firstSecureField(*w);
      if (!field && !ax_.string(*w, "AXRole") && dialogWindows(found.pid).size() == 1) {
        if (std::optional<Element> w2 = currentWindow(found)) field = firstSecureField(*w2);
      }
    }
    if (!field) co_return FillResult::failed(std::string(dialogText::kNoField));
  }

  // 3. The window the field is in, and that dialog still there.
  std::optional<Element> target = ax_.element(*field, "AXWindow");
  if (!target) target = currentWindow(found);
  if (!target) co_return FillResult::failed(std::string(dialogText::kNoField));
  if (!currentWindow(found)) co_return FillResult::gone();

  // 4. Typing, one user-perceived character per key event.
  ax_.setBoolean(*field, "AXFocused", true);
  ax_.setString(*field, "AXValue", "");
  const std::vector<std::string_view> characters = unicode::graphemes(password.str());
  for (std::string_view c : characters) {
    KeyEvent key{.keyCode = kSpaceKey, .down = true, .flags = 0, .text = utf16(c)};
    ax_.postKey(found.pid, key);
    key.down = false;
    ax_.postKey(found.pid, key);
    std::fill(key.text.begin(), key.text.end(), u'\0');
  }

  // 5. The field holds as many characters as the password.
  if (!co_await waitForLength(*field, characters.size())) {
    ax_.setString(*field, "AXValue", password.str());
    if (!co_await waitForLength(*field, characters.size())) {
      co_return FillResult::failed(std::string(dialogText::kNotTaken));
    }
  }

  // 6. Confirm.
  if (std::optional<Element> ok = defaultButton(*target)) {
    press(*ok);
  } else {
    ax_.postKey(found.pid, KeyEvent{.keyCode = kReturnKey, .down = true});
    ax_.postKey(found.pid, KeyEvent{.keyCode = kReturnKey, .down = false});
  }

  // 7. The dialog went away.
  for (int i = 0; i < kClosingChecks; ++i) {
    co_await loop_.sleep(200ms);
    std::vector<Element> windows = dialogWindows(found.pid);
    if (windows.empty() || !firstSecureField(windows.front())) co_return FillResult::filled();
  }
  co_return FillResult::failed(std::string(dialogText::kStillOpen));
}

}  // namespace qm::mac
