// The Mac's lock screen: whether it is locked, locking it, waking the
// display, and unlocking by typing the saved login password into the lock
// screen as keyboard events, one user-perceived character per keystroke.
//
// Everything runs on the main thread; the pauses let the lock screen react
// and let other work run. The command handler's busy flag keeps two of
// these sequences from running at once.
#pragma once

#include <string>
#include <string_view>

#include "Mac/App/loop.h"
#include "Mac/App/platform.h"
#include "base/clock.h"

namespace qm::mac {

namespace keyCode {
inline constexpr uint16_t kA = 0;
inline constexpr uint16_t kQ = 12;
inline constexpr uint16_t kReturn = 36;
inline constexpr uint16_t kSpace = 49;
inline constexpr uint16_t kDelete = 51;
inline constexpr uint16_t kLeftShift = 56;
}  // namespace keyCode

namespace eventFlag {
inline constexpr uint64_t kShift = 0x20000;
inline constexpr uint64_t kControl = 0x40000;
inline constexpr uint64_t kCommand = 0x100000;
}  // namespace eventFlag

class Screen {
 public:
  static constexpr Duration kLockPoll = std::chrono::milliseconds(250);
  static constexpr int kLockPolls = 12;
  static constexpr Duration kActivityHeld = std::chrono::seconds(5);
  static constexpr Duration kAfterNudge = std::chrono::milliseconds(1200);
  static constexpr Duration kAfterShift = std::chrono::milliseconds(400);
  static constexpr Duration kAfterCharacter = std::chrono::milliseconds(10);
  static constexpr Duration kUnlockPoll = std::chrono::milliseconds(250);
  static constexpr int kUnlockPolls = 24;

  // All must outlive the screen.
  Screen(MainLoop& loop, Session& session, Events& events)
      : loop_(loop), session_(session), events_(events) {}

  // The session's lock entry; false when there is none.
  bool isLocked() const;
  // Locks at once (the login framework's function, or the Control-Command-Q
  // shortcut when it is missing) and gives true when the lock was seen
  // within about 3 s.
  Task<bool> lockScreen();
  // Declares user activity so that the display wakes, releasing it 5 s later.
  void wakeDisplay();
  // Types `password` on the lock screen and gives true when the screen was
  // seen unlocked (at once, in between, or within about 6 s after Return).
  Task<bool> typePassword(std::string password);

 private:
  void key(uint16_t code, bool down, uint64_t flags, std::u16string text = {});

  MainLoop& loop_;
  Session& session_;
  Events& events_;
};

// UTF-16 code units of UTF-8 text; a bad byte gives U+FFFD.
std::u16string utf16(std::string_view s);

}  // namespace qm::mac
