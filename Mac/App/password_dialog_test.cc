// The password-dialog filler over a simulated accessibility tree: which
// windows are dialogs, how they are described, and how filling goes for
// each kind of dialog, on virtual time.
#include "Mac/App/password_dialog.h"

#include <gtest/gtest.h>

#include "Mac/Sim/loops.h"
#include "Mac/Sim/sim_accessibility.h"

namespace qm::mac {
namespace {

using namespace std::chrono_literals;
using Kind = SimAccessibility::Kind;
using Fate = SimAccessibility::Fate;

// The 7 characters take 17 bytes, 9 code points and 11 UTF-16 units, so a filler that counted any
// of those instead of user-perceived characters would miss the key counts below.
constexpr char kPassword[] =
    "p\xc3\xa4s e\xcc\x81 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";  // 7 characters

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Public: the cases' lambdas reach into the tree.
class PasswordDialogTest : public ::testing::Test {
 public:
  VirtualLoop loop_;
  std::string accountPassword_ = kPassword;
  // Asks for the password through the lambda instead of holding a copy, so a case can change the
  // right password after the dialog is shown. Declared before dialogs_, which is constructed from
  // it and loop_.
  SimAccessibility ax_{[this] { return accountPassword_; }};
  PasswordDialog dialogs_{loop_, ax_};

  // Runs the filler's coroutine on the virtual loop, so its waits cost no real time. An exception
  // is rethrown out of the loop; if no result comes, the expectation fails and the caller still
  // gets a failed result to compare.
  FillResult fill(const FoundDialog& found, const std::string& password) {
    std::optional<FillResult> out;
    asio::co_spawn(loop_.executor(), dialogs_.fill(found, SecretString(password)),
                   [&](std::exception_ptr e, FillResult r) {
                     if (e) std::rethrow_exception(e);
                     out = std::move(r);
                   });
    EXPECT_TRUE(loop_.runUntil([&] { return out.has_value(); }));
    return out.value_or(FillResult::failed("never ended"));
  }
  // The window's node, for changes a case makes.
  SimAccessibility::Node& window(int dialog) { return *ax_.node(ax_.dialog(dialog).window); }
  // The first node of the dialog with `role` (or subrole) among the strings.
  SimAccessibility::Node* find(uint64_t from, const std::string& key, const std::string& value) {
    // Depth first, parents before children, and the first match wins. A node without the key never
    // matches, even for an empty value. Null when nothing matches; the cases dereference the
    // result, so they must name strings the dialog has.
    SimAccessibility::Node* n = ax_.node(from);
    if (n == nullptr) return nullptr;
    if (auto it = n->strings.find(key); it != n->strings.end() && it->second == value) return n;
    for (uint64_t c : n->children) {
      if (auto* hit = find(c, key, value)) return hit;
    }
    return nullptr;
  }
  int keyDowns() const {
    int n = 0;
    for (const auto& [pid, k] : ax_.keys) n += k.down && k.keyCode == 49;
    return n;
  }
};

TEST_F(PasswordDialogTest, FindsAndDescribes) {
  // The first three show no visible mark of their own; each is expected to come out as one U+FFFD.
  // Line breaks become a single space, CR LF together included, and outer whitespace goes.
  const std::string zwsp = "\xe2\x80\x8b", rlo = "\xe2\x80\xae", blank = "\xe2\xa0\x80";
  const std::string fffd = "\xef\xbf\xbd";
  // Each repeat is 3 bytes, an e and a combining accent, but one character: 161 of them are 483
  // bytes and one character over the limit. The cut keeps 160, which is 480 bytes; behind a
  // leading x it keeps 159 of them, 477 bytes.
  const std::string e161 = repeat("e\xcc\x81", 161);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::function<void(PasswordDialogTest&, int)> change;  // after showing
    bool found = true;
    std::string title;
    std::string detail;
    bool appSecret = false;
  };
  const Case cases[] = {
      {"no text", {}, nullptr, true, "A password dialog", "Asks for your Mac password"},
      {"one line",
       {"System Settings"},
       nullptr,
       true,
       "System Settings",
       "Asks for your Mac password"},
      {"five lines", {"one", "two", "three", "four", "five"}, nullptr, true, "one", "five"},
      {"cut to 160 characters",
       {e161, "x" + e161},
       nullptr,
       true,
       e161.substr(0, 480),
       "x" + e161.substr(0, 477)},
      {"hidden characters and line breaks",
       {" a" + zwsp + "b\nc\r\nd ", "\t" + rlo + "x" + blank + "\xe2\x80\xa8y"},
       nullptr,
       true,
       "a" + fffd + "b c d",
       fffd + "x" + fffd + " y"},
      {"empty lines dropped",
       {" ", "\n", "Title", "\t"},
       nullptr,
       true,
       "Title",
       "Asks for your Mac password"},
      {"the product name and a colon",
       {"Keychain", "Quillmoor: relay secret", "Allow"},
       nullptr,
       true,
       "Keychain",
       "Allow",
       true},
      {"the app's identifier prefix",
       {"Keychain", "app.quillmoor.Quillmoor.login-password"},
       nullptr,
       true,
       "Keychain",
       "app.quillmoor.Quillmoor.login-password",
       true},
      {"the product name without a colon",
       {"Quillmoor wants to", "Allow"},
       nullptr,
       true,
       "Quillmoor wants to",
       "Allow",
       false},
      {"a process that fails the requirement",
       {"x"},
       [](PasswordDialogTest& t, int d) { t.ax_.processes[t.ax_.dialog(d).pid].genuine = false; },
       false},
      {"another owner",
       {"x"},
       [](PasswordDialogTest& t, int d) {
         t.ax_.processes[t.ax_.dialog(d).pid].ownerName = "Finder";
       },
       false},
      {"three buttons and no field",
       {"x"},
       [](PasswordDialogTest& t, int d) {
         SimAccessibility::Node& w = t.window(d);
         // The field is the window's child with a subrole. Without it a dialog is recognised only
         // by having two buttons, and the one added below makes three.
         std::erase_if(w.children,
                       [&](uint64_t c) { return t.ax_.node(c)->strings.contains("AXSubrole"); });
         w.children.push_back(t.ax_.add({.strings = {{"AXRole", "AXButton"}}}));
       },
       false},
      {"two buttons, neither labelled Cancel, and no field",
       {"x"},
       [](PasswordDialogTest& t, int d) {
         SimAccessibility::Node& w = t.window(d);
         // Taking out the field leaves the two buttons, which are enough even when neither says
         // Cancel.
         std::erase_if(w.children,
                       [&](uint64_t c) { return t.ax_.node(c)->strings.contains("AXSubrole"); });
         t.find(t.ax_.dialog(d).window, "AXTitle", "Cancel")->strings["AXTitle"] = "Later";
       },
       true,
       "x",
       "Asks for your Mac password"},
      {"a field 12 levels down",
       {"x"},
       [](PasswordDialogTest& t, int d) {
         SimAccessibility::Node& w = t.window(d);
         uint64_t field = 0;
         for (uint64_t c : w.children) {
           if (t.ax_.node(c)->strings.contains("AXSubrole")) field = c;
         }
         std::erase(w.children, field);
         uint64_t top = field;
         // Counting the window's children as level 1, the 11 wrappers occupy levels 1 to 11 and
         // put the field at level 12, the deepest still searched.
         for (int i = 0; i < 11; ++i) top = t.ax_.add({.children = {top}});
         // Only the buttons' own group would make it a two-button dialog.
         t.find(t.ax_.dialog(d).window, "AXTitle", "OK")->strings["AXRole"] = "AXImage";
         t.window(d).children.push_back(top);
       },
       true,
       "x",
       "Asks for your Mac password"},
      {"a field 13 levels down",
       {"x"},
       [](PasswordDialogTest& t, int d) {
         SimAccessibility::Node& w = t.window(d);
         uint64_t field = 0;
         for (uint64_t c : w.children) {
           if (t.ax_.node(c)->strings.contains("AXSubrole")) field = c;
         }
         std::erase(w.children, field);
         uint64_t top = field;
         // One wrapper more than in the case above: levels 1 to 12 are wrappers and the field sits
         // at 13, out of reach.
         for (int i = 0; i < 12; ++i) top = t.ax_.add({.children = {top}});
         t.find(t.ax_.dialog(d).window, "AXTitle", "OK")->strings["AXRole"] = "AXImage";
         t.window(d).children.push_back(top);
       },
       false},
  };
  int pid = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the earlier cases' processes, so find() can only come up with the dialog shown next.
    ax_.processes.clear();
    int d = ax_.showDialog(c.lines, Kind::kPassword, "SecurityAgent", ++pid);
    if (c.change) c.change(*this, d);
    std::optional<FoundDialog> found = dialogs_.find();
    ASSERT_EQ(found.has_value(), c.found);
    if (!found) continue;
    EXPECT_EQ(found->pid, pid);
    EXPECT_EQ(found->window, Element{ax_.dialog(d).window});
    EXPECT_EQ(found->title, c.title);
    EXPECT_EQ(found->detail, c.detail);
    EXPECT_EQ(found->asksForAppSecret, c.appSecret);
    // Found again as the same dialog while it stays open.
    EXPECT_TRUE(PasswordDialog::isSame(*dialogs_.find(), *found));
  }
}

TEST_F(PasswordDialogTest, Fill) {
  const std::string kNoField(dialogText::kNoField);
  struct Case {
    const char* what;
    // The defaults describe plain success: 7 characters typed, no message, no minimum time. A row
    // names only what differs.
    Kind kind = Kind::kPassword;
    std::vector<std::string> lines = {"System Settings", "Enter your password"};
    std::function<void(PasswordDialogTest&, int)> change;  // between find and fill
    FillResult::Kind result = FillResult::Kind::kFilled;
    std::string message;
    int keys = 7;  // key-down events of characters
    Fate fate = Fate::kFilled;
    Duration took{};  // at least this much virtual time
  };
  const Case cases[] = {
      {.what = "typed, confirmed and closed"},
      {.what = "a two-step dialog: Continue first", .kind = Kind::kTwoStep, .took = 100ms},
      {.what = "keys that don't land: the value set directly", .kind = Kind::kStubborn, .took = 1s},
      {.what = "a field that reports no value counts as holding it",
       .change =
           [](PasswordDialogTest& t, int d) {
             // The mark keeps the field's value from being read. The row still expects success
             // with no minimum wait, so an unreadable field must not be treated as an empty one.
             t.find(t.ax_.dialog(d).window, "AXSubrole", "AXSecureTextField")->strings["AXOpaque"] =
                 "yes";
           }},
      {.what = "a field that takes nothing",
       .kind = Kind::kStubborn,
       .change =
           [](PasswordDialogTest& t, int d) {
             // Here neither typed keys nor a directly set value stays in the field. There are
             // still 7 key-downs, so the characters are typed once and not again, and at least 2 s
             // pass, against 1 s when setting the value helps.
             t.find(t.ax_.dialog(d).window, "AXSubrole", "AXSecureTextField")->strings["AXFrozen"] =
                 "yes";
           },
       .result = FillResult::Kind::kFailed,
       .message = std::string(dialogText::kNotTaken),
       .fate = Fate::kOpen,
       .took = 2s},
      {.what = "a wrong password leaves it open",
       .change = [](PasswordDialogTest& t, int) { t.accountPassword_ = "other"; },
       .result = FillResult::Kind::kFailed,
       .message = std::string(dialogText::kStillOpen),
       .fate = Fate::kOpen,
       .took = 4s},
      {.what = "the title changed",
       .change =
           [](PasswordDialogTest& t, int d) {
             // The window is the same but its title isn't, so fill() has to compare the text again
             // before typing; otherwise the password would go to a different request from the one
             // found.
             t.find(t.ax_.dialog(d).window, "AXValue", "System Settings")->strings["AXValue"] =
                 "Something else";
           },
       .result = FillResult::Kind::kGone,
       .keys = 0,
       .fate = Fate::kOpen},
      {.what = "closed meanwhile",
       .change = [](PasswordDialogTest& t,
                    int d) { t.ax_.close(t.ax_.dialog(d).pid, t.ax_.dialog(d).window); },
       .result = FillResult::Kind::kGone,
       .keys = 0,
       .fate = Fate::kOpen},
      {.what = "asks for the app's own secret",
       .lines = {"Keychain", "Quillmoor: login password"},
       .result = FillResult::Kind::kGone,
       .keys = 0,
       .fate = Fate::kOpen},
      {.what = "Continue shows no field",
       .kind = Kind::kTwoStep,
       .change = [](PasswordDialogTest& t,
                    int d) { t.find(t.ax_.dialog(d).window, "AXTitle", "OK")->onPress = [] {}; },
       .result = FillResult::Kind::kFailed,
       .message = kNoField,
       .keys = 0,
       .fate = Fate::kOpen,
       .took = 2s},
  };
  int pid = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ax_.processes.clear();
    ax_.keys.clear();
    // The wrong-password case changes this; left at "other", it would break later cases that
    // should succeed.
    accountPassword_ = kPassword;
    int d = ax_.showDialog(c.lines, c.kind, "coreautha", ++pid);
    std::optional<FoundDialog> found = dialogs_.find();
    // The dialog asking for the app's own secret passes here too: finding reports it, and filling
    // refuses it with kGone and no keys.
    ASSERT_TRUE(found);
    if (c.change) c.change(*this, d);
    const Time start = loop_.now();
    FillResult r = fill(*found, kPassword);
    EXPECT_EQ(r.kind, c.result);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(keyDowns(), c.keys);
    // A dialog the case closed itself still reads kOpen, so this tells filled from merely closed.
    EXPECT_EQ(ax_.dialog(d).fate, c.fate);
    EXPECT_GE(loop_.now() - start, c.took);
    // Bounds the waits from above: a wrong password, for one, must be given up between 4 s and 9 s
    // of virtual time.
    EXPECT_LE(loop_.now() - start, 9s);
  }
}

// One key-down and key-up of key 49 per user-perceived character, carrying
// that character's UTF-16 units, to the dialog's process alone.
TEST_F(PasswordDialogTest, TypesCharacterByCharacter) {
  ax_.showDialog({"x"}, Kind::kPassword, "SecurityAgent", 4242);
  std::optional<FoundDialog> found = dialogs_.find();
  ASSERT_TRUE(found);
  ASSERT_EQ(fill(*found, kPassword).kind, FillResult::Kind::kFilled);
  // The e with its accent is one string of 2 units, the thumb with its skin tone one of 4, two
  // surrogate pairs; splitting either would give more than 7 entries.
  const std::vector<std::u16string> want = {
      u"p", u"\u00e4", u"s", u" ", u"e\u0301", u" ", u"\U0001F44D\U0001F3FD"};
  std::vector<std::u16string> typed;
  for (size_t i = 0; i < ax_.keys.size(); ++i) {
    const auto& [pid, k] = ax_.keys[i];
    EXPECT_EQ(pid, 4242);
    EXPECT_EQ(k.keyCode, 49);
    EXPECT_EQ(k.flags, 0u);
    EXPECT_EQ(k.down, i % 2 == 0);
    if (k.down) typed.push_back(k.text);
  }
  EXPECT_EQ(typed, want);
}

TEST_F(PasswordDialogTest, CancelPressesTheCancelButtonOfThatDialogOnly) {
  int first = ax_.showDialog({"first"}, Kind::kPassword);
  std::optional<FoundDialog> found = dialogs_.find();
  ASSERT_TRUE(found);
  // Without AXCancelButton or a "Cancel" label, the second of two buttons.
  find(ax_.dialog(first).window, "AXTitle", "Cancel")->strings["AXTitle"] = "";
  // Looks up the button by the title just emptied, so this has to follow the line above. The
  // description gives it a label that is not Cancel, which leaves only its position to go by.
  find(ax_.dialog(first).window, "AXTitle", "")->strings["AXDescription"] = "Stop";
  FoundDialog other = *found;
  // Same process, title and detail, but a window token that is not this dialog's: cancelling must
  // go by the window and press nothing here.
  other.window = Element{999999};
  dialogs_.cancel(other);
  EXPECT_EQ(ax_.dialog(first).fate, Fate::kOpen);
  dialogs_.cancel(*found);
  EXPECT_EQ(ax_.dialog(first).fate, Fate::kCancelled);
  EXPECT_FALSE(dialogs_.find());
}

}  // namespace
}  // namespace qm::mac
