/*
 * Turns lock and unlock requests into calls on the session and posted keyboard events with timed
 * pauses, and judges success by what the session reports. lockScreen() and typePassword() post
 * through key() and then poll the lock state; utf16() prepares the text that each typed character
 * carries.
 */
#include "Mac/App/screen.h"

#include <utility>

#include "base/brand.h"
#include "base/bytes.h"
#include "base/grapheme.h"
#include "base/unicode.h"

namespace qm::mac {

std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (size_t pos = 0; pos < s.size();) {
    unicode::Decoded d = unicode::decodeRune(s, pos);
    pos += d.width;
    char32_t c = d.rune;
    // Above U+FFFF a rune takes a surrogate pair: U+1F44D less 0x10000 is 0xF44D, which gives
    // 0xD83D and 0xDC4D.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// An unknown state counts as unlocked, so typing stops and a lock isn't reported.
bool Screen::isLocked() const { return session_.screenIsLocked().value_or(false); }

void Screen::key(uint16_t code, bool down, uint64_t flags, std::u16string text) {
  events_.postKey(KeyEvent{code, down, flags, std::move(text)});
}

Task<bool> Screen::lockScreen() {
  if (!session_.lockImmediately()) {
    constexpr uint64_t kFlags = eventFlag::kControl | eventFlag::kCommand;
    key(keyCode::kQ, true, kFlags);
    key(keyCode::kQ, false, kFlags);
  }
  for (int i = 0; i < kLockPolls; ++i) {
    co_await loop_.sleep(kLockPoll);
    if (isLocked()) co_return true;
  }
  co_return isLocked();
}

void Screen::wakeDisplay() {
  std::optional<uint32_t> id = session_.declareUserActivity(Brand::name);
  if (!id) return;
  // Passed as parameters, not captures: the coroutine frame keeps parameters, while captures would
  // die with the temporary lambda.
  spawn(loop_, [](MainLoop& loop, Session& session, uint32_t held) -> Task<void> {
    co_await loop.sleep(kActivityHeld);
    session.releaseAssertion(held);
  }(loop_, session_, *id));
}

Task<bool> Screen::typePassword(std::string password) {
  SecretString secret(std::move(password));
  wakeDisplay();
  events_.postMouseMoved(events_.pointerLocation().value_or(Point{}));
  co_await loop_.sleep(kAfterNudge);

  if (!isLocked()) co_return true;
  key(keyCode::kLeftShift, true, eventFlag::kShift);
  key(keyCode::kLeftShift, false, 0);
  co_await loop_.sleep(kAfterShift);

  if (!isLocked()) co_return true;
  // Command-A and Delete clear what is already in the field, so the password starts from empty.
  key(keyCode::kA, true, eventFlag::kCommand);
  key(keyCode::kA, false, eventFlag::kCommand);
  key(keyCode::kDelete, true, 0);
  key(keyCode::kDelete, false, 0);

  for (std::string_view character : unicode::graphemes(secret.str())) {
    // Checked before each character, so that the rest of the password isn't typed into whatever an
    // unlocked screen shows.
    if (!isLocked()) co_return true;
    std::u16string units = utf16(character);
    key(keyCode::kSpace, true, 0, units);
    key(keyCode::kSpace, false, 0, units);
    // key() took copies, so clearing this one doesn't disturb the posted events.
    secureClear(units.data(), units.size() * sizeof(char16_t));
    co_await loop_.sleep(kAfterCharacter);
  }

  if (!isLocked()) co_return true;
  key(keyCode::kReturn, true, 0);
  key(keyCode::kReturn, false, 0);
  for (int i = 1; i <= kUnlockPolls; ++i) {
    co_await loop_.sleep(kUnlockPoll);
    if (!session_.screenIsLocked().value_or(false)) co_return true;
  }
  co_return false;
}

}  // namespace qm::mac
