// The lock screen sequences on the simulated lock screen, to the event and
// the millisecond.
#include "Mac/App/screen.h"

#include <gtest/gtest.h>

#include "Mac/Sim/loops.h"
#include "Mac/Sim/sim_platform.h"

namespace qm::mac {
namespace {

using Type = SimScreen::Posted::Type;
using std::chrono::milliseconds;

// Members are built in this order, so each exists before the one that takes it. SimScreen serves
// as both the Session and the Events of the Screen.
class ScreenTest : public ::testing::Test {
 protected:
  VirtualLoop loop_;
  SimAccount account_{"ada", "x"};
  SimScreen sim_{loop_, account_};
  Screen screen_{loop_, sim_, sim_};

  template <typename T>
  std::optional<T> start(Task<T> task, std::optional<T>& out) {
    // The handler writes through `out`, which must outlive the task. The exception is dropped; a
    // task that throws gives a default T, false for bool.
    asio::co_spawn(loop_.executor(), std::move(task), [&out](std::exception_ptr, T v) { out = v; });
    return std::nullopt;
  }
  bool run(Task<bool> task) {
    std::optional<bool> out;
    start(std::move(task), out);
    EXPECT_TRUE(loop_.runUntil([&] { return out.has_value(); }));
    return out.value_or(false);
  }
};

struct Key {
  uint16_t code;
  Type type;
  uint64_t flags;
  std::u16string text;
  friend bool operator==(const Key&, const Key&) = default;
};

std::vector<Key> keys(const SimScreen& sim) {
  std::vector<Key> out;
  for (const auto& p : sim.posted()) {
    // The mouse nudge is left out, so the tests compare keystrokes alone.
    if (p.type != Type::kMouseMoved) out.push_back({p.keyCode, p.type, p.flags, p.text});
  }
  return out;
}

// "ä", a space, "e" with a combining acute and a thumbs-up with a skin
// tone: each one keystroke carrying all its UTF-16 code units.
TEST_F(ScreenTest, TypesEachCharacterAsOneKeystroke) {
  // 14 bytes and 6 code points, but 4 graphemes, which is why four key pairs with text and four 10
  // ms pauses are expected.
  const std::string password = "\xc3\xa4 e\xcc\x81\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";
  account_.setPassword(password);
  sim_.setLocked(true);
  // An unlock 300 ms after Return is missed by the poll at 250 ms and seen at 500 ms, the last
  // term of the sum below.
  Time begin = loop_.now();
  EXPECT_TRUE(run(screen_.typePassword(password)));
  EXPECT_FALSE(sim_.locked());

  ASSERT_FALSE(sim_.posted().empty());
  EXPECT_EQ(sim_.posted().front().type, Type::kMouseMoved);
  EXPECT_EQ(sim_.posted().front().at, (Point{100, 200}));
  constexpr uint64_t kCmd = eventFlag::kCommand;
  auto down = [](uint16_t c, uint64_t f = 0, std::u16string t = {}) {
    return Key{c, Type::kKeyDown, f, std::move(t)};
  };
  auto up = [](uint16_t c, uint64_t f = 0, std::u16string t = {}) {
    return Key{c, Type::kKeyUp, f, std::move(t)};
  };
  const std::vector<Key> want = {
      down(56, eventFlag::kShift),
      up(56),
      down(0, kCmd),
      up(0, kCmd),
      down(51),
      up(51),
      down(49, 0, u"\u00e4"),
      up(49, 0, u"\u00e4"),
      down(49, 0, u" "),
      up(49, 0, u" "),
      down(49, 0, u"e\u0301"),
      up(49, 0, u"e\u0301"),
      down(49, 0, u"\U0001F44D\U0001F3FD"),
      up(49, 0, u"\U0001F44D\U0001F3FD"),
      down(36),
      up(36),
  };
  EXPECT_EQ(keys(sim_), want);
  for (const auto& p : sim_.posted()) EXPECT_EQ(p.targetPid, ::getpid());
  // 1.2 s + 0.4 s + 4 × 10 ms, then the polls until the 300 ms unlock shows.
  EXPECT_EQ(loop_.now() - begin, milliseconds(1200 + 400 + 40 + 500));
  // The display was woken, and the activity is released 5 s later.
  EXPECT_EQ(sim_.activity().size(), 1u);
  // The 5 s hold began with the wake at the start, 2140 ms ago, so this step passes its end.
  loop_.advance(std::chrono::seconds(5));
  EXPECT_TRUE(sim_.activity().empty());
}

TEST_F(ScreenTest, StopsTypingOnceTheScreenUnlocks) {
  sim_.setLocked(true);
  std::optional<bool> out;
  start(screen_.typePassword("secret"), out);
  // 1300 ms lies between the Shift tap at 1200 ms and the next lock check at 1600 ms. That check
  // sees the unlock, so neither Command-A nor a character is sent.
  loop_.advance(milliseconds(1300));  // after the Shift tap
  sim_.setLocked(false);
  ASSERT_TRUE(loop_.runUntil([&] { return out.has_value(); }));
  EXPECT_TRUE(*out);
  EXPECT_EQ(keys(sim_).size(), 2u);  // the Shift tap only
}

TEST_F(ScreenTest, WrongPasswordStaysLockedAfterAbout6Seconds) {
  sim_.setLocked(true);
  Time begin = loop_.now();
  EXPECT_FALSE(run(screen_.typePassword("wrong")));
  EXPECT_TRUE(sim_.locked());
  EXPECT_TRUE(sim_.field().empty());
  // Five characters at 10 ms each, then all 24 polls: 7650 ms in total.
  EXPECT_EQ(loop_.now() - begin, milliseconds(1200 + 400 + 50 + 24 * 250));
}

TEST_F(ScreenTest, LockUsesTheFunctionOrTheShortcutAndWaitsAbout3Seconds) {
  struct Case {
    const char* what;
    bool function;
    bool lockState;
    Duration delay;
    bool locked;
    size_t keys;
    Duration took;
  };
  // An immediate lock is seen by the first poll at 250 ms, one after 2 s by the eighth, 8 × 250
  // ms. Without a lock state isLocked() stays false and all 12 polls run out, 3000 ms.
  const Case cases[] = {
      {"function", true, true, {}, true, 0, milliseconds(250)},
      {"shortcut", false, true, {}, true, 2, milliseconds(250)},
      {"locks after 2 s", true, true, std::chrono::seconds(2), true, 0, milliseconds(2000)},
      {"no lock state", true, false, {}, false, 0, milliseconds(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one simulated screen, so each starts unlocked and with no events from the row
    // before.
    sim_.setLocked(false);
    sim_.clearPosted();
    sim_.hasLockFunction = c.function;
    sim_.hasLockState = c.lockState;
    sim_.lockDelay = c.delay;
    Time begin = loop_.now();
    EXPECT_EQ(run(screen_.lockScreen()), c.locked);
    EXPECT_EQ(keys(sim_).size(), c.keys);
    if (c.keys == 2) {
      // 0x140000 is kControl | kCommand, 0x40000 + 0x100000, and 12 is kQ; the literals catch a
      // changed constant.
      EXPECT_EQ(keys(sim_)[0], (Key{12, Type::kKeyDown, 0x140000, {}}));
      EXPECT_EQ(keys(sim_)[1], (Key{12, Type::kKeyUp, 0x140000, {}}));
    }
    EXPECT_EQ(loop_.now() - begin, c.took);
  }
}

}  // namespace
}  // namespace qm::mac
