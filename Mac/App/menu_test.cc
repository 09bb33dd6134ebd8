/*
 * Tests the menu panel and its text helpers by reading the rows that Menu builds and by performing
 * controls by row id, as a click would. The MenuTest fixture puts a real Menu and SudoSetup over
 * simulated parts and a scratch directory that stands for the file system root. A typical test
 * changes the simulated state or calls perform(), runs the loop when the action started a task,
 * then builds a new panel and compares its rows. Rows are snapshots, so a panel taken before an
 * action doesn't show its effect. panel() refreshes the model first, while menu().panel() shows
 * only what the menu and model hold already.
 */
#include "Mac/App/menu.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Mac/App/model_testing.h"
#include "Mac/Sim/sim_menu.h"
#include "Mac/Sim/sim_sudo.h"
#include "core/signing.h"

namespace qm::mac {
namespace {

using Kind = SudoApprovals::Kind;

// The countdown drops fractions of a second instead of rounding: 299.5 s left reads 4:59, not
// 5:00, and 0.4 s reads 0:00. Past the expiry it stays at 0:00.
TEST(CountdownTest, MinutesAndTwoDigitSeconds) {
  const Time expires = Time::fromUnix(1000000);
  struct Case {
    Duration before;
    const char* want;
  };
  const Case cases[] = {
      {std::chrono::seconds(300), "Code expires in 5:00"},
      {std::chrono::milliseconds(299500), "Code expires in 4:59"},
      {std::chrono::seconds(61), "Code expires in 1:01"},
      {std::chrono::seconds(9), "Code expires in 0:09"},
      {std::chrono::milliseconds(400), "Code expires in 0:00"},
      {std::chrono::seconds(0), "Code expires in 0:00"},
      {-std::chrono::seconds(5), "Code expires in 0:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The second argument is the current time, so a `before` of -5 s means five seconds after the
    // expiry.
    EXPECT_EQ(countdownText(expires, expires - c.before), c.want);
  }
}

// Relative times count whole units and drop the rest: 90 s is 1 minute, and 30 days is 4 weeks
// because 30 / 7 is 4 with 2 left over. A single day or week gets a word of its own, so 30 hours
// is "yesterday" and 8 days is "last week".
TEST(MenuTextTest, RelativeTimesAndDates) {
  const Time now = Time::fromUnix(1767225600 + 15 * 3600 + 4 * 60);  // 2026-01-01 15:04
  struct Case {
    Duration ago;
    const char* want;
  };
  const Case cases[] = {
      {Duration(0), "now"},
      {std::chrono::seconds(1), "1 second ago"},
      {std::chrono::seconds(90), "1 minute ago"},
      {std::chrono::minutes(5), "5 minutes ago"},
      {std::chrono::hours(2), "2 hours ago"},
      {std::chrono::hours(30), "yesterday"},
      {std::chrono::hours(24 * 3), "3 days ago"},
      {std::chrono::hours(24 * 8), "last week"},
      {std::chrono::hours(24 * 30), "4 weeks ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(relativeTime(now - c.ago, now), c.want);
  }
  EXPECT_EQ(abbreviatedDate(now), "Jan 1, 2026");
  EXPECT_EQ(shortTime(now), "3:04 PM");
  // Midnight has hour 0, which the 12-hour clock must show as 12.
  EXPECT_EQ(shortTime(Time::fromUnix(1767225600)), "12:00 AM");
}

// Owns the menu, its sudo setup and the simulated system parts they use, on top of the simulated
// Mac of the base class. The menu is built on first use, so a test can arrange stored passwords,
// phones, access and files before anything reads them.
class MenuTest : public testing::SimMac {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so root_ itself becomes the unique path. Everything
    // below derives from root_ and has to come after that call.
    root_ = ::testing::TempDir() + "menu_test.XXXXXX";
    ASSERT_NE(::mkdtemp(root_.data()), nullptr);
    for (const char* dir : {"/etc/pam.d", "/etc/quillmoor", "/Helpers", "/tmp"}) {
      std::filesystem::create_directories(root_ + dir);
    }
    paths_ = SudoPaths::forRoot(root_, root_ + "/Helpers");
    // Runs last because it needs both paths_ and the /Helpers directory. Tests therefore start
    // with the helper present.
    setHelpers(true);
  }
  void TearDown() override {
    // The menu holds references to the setup and the model, and the setup was given the model, so
    // they go in the reverse order of their creation. The directory is removed once nothing is
    // left that uses it.
    menu_.reset();
    sudo_.reset();
    model_.reset();
    std::filesystem::remove_all(root_);
  }
  Menu& menu() {
    if (!menu_) {
      // "1.0" is the version this app claims to have; the sudo cases install a checker that prints
      // "1.0" or "0.9" to match it or differ from it.
      sudo_ = std::make_unique<SudoSetup>(model(), loop_, sudoSystem_, signer_, paths_, "ada",
                                          root_ + "/tmp", "1.0");
      menu_ = std::make_unique<Menu>(model(), *sudo_, loop_, workspace_, pasteboard_, qr_);
    }
    return *menu_;
  }
  // A new model, setup and menu over the same stored state (a relaunch).
  void relaunch() {
    // Only tears down; the next menu() call builds everything again. Files under root_ and the
    // simulators belong to the fixture and stay as they are, while the menu's typed text, errors
    // and busy flags are lost.
    menu_.reset();
    sudo_.reset();
    model_.reset();
  }
  // Adds or removes the agent file, whose presence decides whether the panel offers its sudo
  // button or names the script to run instead.
  void setHelpers(bool present) {
    const std::string agent = paths_.helper("quillmoor-agent");
    if (present) {
      // The stream is a temporary, so the file is written and closed at the semicolon, before its
      // mode is changed.
      std::ofstream(agent) << "#!/bin/sh\n";
      ::chmod(agent.c_str(), 0755);
    } else {
      std::filesystem::remove(agent);
    }
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Refreshes the model before building, so that changes made directly to the simulators or to
  // files show up. Tests of input and busy flags call menu().panel() instead, to look at the state
  // just after an action.
  Row panel() {
    model().refresh();
    return menu().panel();
  }
  // The row, which must be there.
  Row row(const Row& panel, std::string_view id) {
    // Returns a copy because callers often pass a temporary panel, and a pointer into that would
    // dangle after the statement. A missing row is recorded as a failure and an empty Row is
    // returned, so the test goes on without a null pointer.
    const Row* r = panel.find(id);
    EXPECT_NE(r, nullptr) << id;
    return r ? *r : Row{};
  }
  // Lists direct children only, in display order, unlike Row::find, which searches the whole tree.
  std::vector<std::string> ids(const Row& r) {
    std::vector<std::string> out;
    for (const Row& c : r.children) out.push_back(c.id);
    return out;
  }

  std::string root_;
  SudoPaths paths_;
  SimSudoSystem sudoSystem_;
  SimSigner signer_;
  SimWorkspace workspace_;
  SimPasteboard pasteboard_;
  QrencodeEncoder qr_;
  // Declared after the parts they refer to, since members are destroyed in reverse order.
  std::unique_ptr<SudoSetup> sudo_;
  std::unique_ptr<Menu> menu_;
};

// Walks the header through the relay's states: not started, connecting, ready. No phone is paired
// and no password is saved here, so the header's "Ready" depends on neither. The activity section
// is missing from the order because nothing has been logged.
TEST_F(MenuTest, PanelOrderAndHeaderByRelayState) {
  Row p = panel();
  EXPECT_EQ(ids(p), (std::vector<std::string>{"header", "divider", "setup", "devices", "divider",
                                              "options", "divider", "quit"}));
  EXPECT_EQ(row(p, "quit").label, "Quit Quillmoor");
  EXPECT_EQ(row(p, "header").text, "Quillmoor");
  EXPECT_EQ(row(p, "header").detail, "Offline: Starting\u2026. Retrying\u2026");
  EXPECT_EQ(row(p, "header").detailColor, "orange");

  // Starting creates the socket, but the simulated one stays closed until the test opens it, which
  // holds the panel in the connecting state for the checks.
  model().start();
  loop_.runUntilIdle();
  Row connecting = menu().panel();
  EXPECT_TRUE(row(connecting, "header").detail.starts_with("Connecting to "))
      << row(connecting, "header").detail;
  EXPECT_TRUE(row(connecting, "header").detail.ends_with("\u2026"));
  // The header names the relay without the scheme of its URL.
  EXPECT_EQ(row(connecting, "header").detail.find("://"), std::string::npos);
  EXPECT_EQ(row(connecting, "header").detailColor, "orange");

  sockets_.last().open();
  loop_.runUntilIdle();
  Row ready = menu().panel();
  EXPECT_EQ(row(ready, "header").detail, "Ready. Your iPhone can reach this Mac from anywhere.");
  EXPECT_EQ(row(ready, "header").detailColor, "secondary");
}

// The grant button first asks the system for access and opens the settings page only when that
// isn't granted at once.
TEST_F(MenuTest, AccessibilityRowAndGrant) {
  screen_.eventAccess = false;
  Row p = panel();
  Row a = row(p, "accessibility");
  EXPECT_EQ(a.symbolColor, "orange");
  EXPECT_EQ(a.detail, "Needed to type your password on the lock screen and into password dialogs.");
  ASSERT_TRUE(a.find("grant"));
  EXPECT_EQ(a.find("grant")->label, "Grant\u2026");

  ASSERT_TRUE(menu().perform("grant"));
  EXPECT_EQ(workspace_.accessRequests, 1);
  EXPECT_EQ(workspace_.opened, std::vector<std::string>{std::string(kAccessibilitySettingsURL)});
  // This only sets the answer to the request. The row itself follows screen_.eventAccess, which is
  // switched separately below and seen after a refresh.
  workspace_.grants = true;
  ASSERT_TRUE(menu().perform("grant"));
  EXPECT_EQ(workspace_.opened.size(), 1u) << "granted at once: no settings";

  screen_.eventAccess = true;
  a = row(panel(), "accessibility");
  EXPECT_EQ(a.symbolColor, "green");
  EXPECT_EQ(a.detail, "Lets Quillmoor type on the lock screen and into password dialogs.");
  EXPECT_FALSE(a.find("grant"));
}

// Follows one password through its life: empty field, rejected save, accepted save, change with
// Cancel, and removal. The typed text lives in the menu between calls, so each perform() builds on
// the one before.
TEST_F(MenuTest, PasswordRowsSaveChangeCancelAndRemove) {
  Row p = panel();
  Row field = row(p, "passwordField");
  EXPECT_EQ(field.label, "Login password for ada");
  EXPECT_FALSE(row(p, "savePassword").enabled) << "empty field";
  EXPECT_FALSE(p.find("changeLinks"));
  // Return in an empty field does nothing.
  ASSERT_TRUE(menu().perform("savePassword"));
  // The call above succeeds although the button shows as disabled, unlike a busy sudoButton, which
  // returns an error. Running the loop shows that no save was started.
  loop_.runUntilIdle();
  EXPECT_FALSE(model().hasPassword());
  EXPECT_FALSE(panel().find("passwordError"));

  ASSERT_TRUE(menu().perform("passwordField", "wrong"));
  p = menu().panel();
  // The row carries one bullet per typed character, five for "wrong", and not the text itself.
  EXPECT_EQ(row(p, "passwordField").value, "\u2022\u2022\u2022\u2022\u2022");
  EXPECT_TRUE(row(p, "savePassword").enabled);
  ASSERT_TRUE(menu().perform("savePassword"));
  // The busy flag is set inside perform(), before the loop runs the task, so the button is
  // disabled in the very next panel.
  EXPECT_FALSE(row(menu().panel(), "savePassword").enabled) << "disabled while saving";
  // Either outcome ends the wait. If the wrong password were accepted, the field would go away and
  // the check for the error row would fail.
  loop_.runUntil([&] { return !panel().find("savePassword") || panel().find("passwordError"); });
  Row error = row(panel(), "passwordError");
  EXPECT_EQ(error.color, "red");
  EXPECT_FALSE(error.text.empty());

  ASSERT_TRUE(menu().perform("passwordField", testing::kAccountPassword));
  ASSERT_TRUE(menu().perform("savePassword"));
  loop_.runUntil([&] { return model().hasPassword(); });
  // The password being stored needn't mean that the save task has ended, so the loop runs on until
  // idle before the panel is read.
  loop_.runUntilIdle();
  p = panel();
  EXPECT_EQ(row(p, "password").symbolColor, "green");
  EXPECT_EQ(row(p, "password").detail, "Saved in your keychain. It never leaves this Mac.");
  EXPECT_FALSE(p.find("passwordField")) << "saved and not changing: no field";
  EXPECT_FALSE(p.find("passwordError"));
  ASSERT_TRUE(p.find("changePassword"));

  // While changing, the Change link gives way to the field and to Cancel and Remove. With no
  // password saved, the field appears without those links, as at the start of this test.
  ASSERT_TRUE(menu().perform("changePassword"));
  p = menu().panel();
  EXPECT_FALSE(p.find("changePassword"));
  EXPECT_TRUE(p.find("passwordField"));
  EXPECT_EQ(ids(row(p, "changeLinks")),
            (std::vector<std::string>{"cancelChange", "removePassword"}));
  EXPECT_EQ(row(p, "removePassword").control, Control::kDestructive);
  ASSERT_TRUE(menu().perform("passwordField", "typed"));
  ASSERT_TRUE(menu().perform("cancelChange"));
  p = menu().panel();
  EXPECT_FALSE(p.find("passwordField"));
  ASSERT_TRUE(menu().perform("changePassword"));
  EXPECT_EQ(row(menu().panel(), "passwordField").value, "") << "Cancel cleared the typing";

  // Removing also ends the change: the links disappear and the row returns to its first wording.
  ASSERT_TRUE(menu().perform("removePassword"));
  loop_.runUntilIdle();
  p = panel();
  EXPECT_FALSE(model().hasPassword());
  EXPECT_FALSE(p.find("changeLinks"));
  EXPECT_EQ(row(p, "password").detail,
            "Quillmoor types it on the lock screen when your iPhone approves.");
}

// Takes two phones through the trust states: no trusted list, waiting to be confirmed, confirmed,
// and left out of the list.
TEST_F(MenuTest, DeviceRowsByTrust) {
  Row p = panel();
  EXPECT_EQ(row(p, "noDevices").text, "None yet. Pair your iPhone to get started.");
  pairPhone("ADA-PHONE", "Ada's iPhone");
  pairPhone("BOB-PHONE", "Bob's iPhone");
  // While an invite is open the panel shows the pairing section in place of setup and devices, so
  // it has to be closed before device rows can be read.
  model().stopPairing();
  model().touchDevice("ADA-PHONE");
  loop_.advance(std::chrono::minutes(5));

  // No trusted list at all: every phone counts as confirmed.
  p = panel();
  EXPECT_FALSE(p.find("noDevices"));
  std::vector<Row> devices;
  // Device rows share the id "device", so find() would give only the first of them. They are
  // collected by id here and told apart further down by `value`, the device id.
  for (const Row& r : p.find("devices")->children) {
    if (r.id == "device") devices.push_back(r);
  }
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].text, "Ada's iPhone");
  EXPECT_EQ(devices[0].detail,
            "Key " + keyFingerprint(model().devices()[0].publicKey) + " \u00b7 paired Jan 1, 2026");
  EXPECT_EQ(devices[0].find("deviceNote")->text, "Last used 5 minutes ago");
  // A phone that was never used keeps its note row but hides it, so the test checks `visible` and
  // not whether the row exists.
  EXPECT_FALSE(devices[1].find("deviceNote")->visible) << "never used";
  EXPECT_FALSE(devices[0].find("trust"));
  // The button carries the device id that perform("remove", ...) expects as its value.
  EXPECT_EQ(devices[1].find("remove")->value, "BOB-PHONE");
  EXPECT_EQ(devices[1].find("remove")->detail, "Remove this iPhone");

  // Saving the password asks to confirm every phone.
  ASSERT_TRUE(menu().perform("passwordField", testing::kAccountPassword));
  ASSERT_TRUE(menu().perform("savePassword"));
  loop_.runUntil([&] { return model().hasPassword(); });
  loop_.runUntilIdle();
  p = panel();
  // Points into p, so it is valid only until p is assigned again after the relaunch.
  const Row* ada = nullptr;
  for (const Row& r : p.find("devices")->children) {
    if (r.value == "ADA-PHONE") ada = &r;
  }
  ASSERT_TRUE(ada);
  EXPECT_EQ(ada->find("deviceNote")->text,
            "Is this your iPhone? Check that Quillmoor on it shows the same key on this Mac's "
            "page.");
  EXPECT_EQ(ada->find("deviceNote")->color, "orange");
  ASSERT_TRUE(ada->find("trust"));
  ASSERT_TRUE(menu().perform("trust", "ADA-PHONE"));
  // Trusting is a task, so perform() returns before the phone has left the set to confirm.
  loop_.runUntil([&] { return !model().devicesToConfirm().contains("ADA-PHONE"); });

  // Bob is not on the trusted list, and no longer asked about.
  relaunch();
  p = panel();
  for (const Row& r : p.find("devices")->children) {
    if (r.value == "BOB-PHONE") {
      EXPECT_EQ(r.find("deviceNote")->text,
                "Not confirmed on this Mac, so it can't unlock or approve. Remove it, and pair "
                "again if it's yours.");
      EXPECT_EQ(r.find("deviceNote")->color, "orange");
    }
    if (r.value == "ADA-PHONE") {
      EXPECT_TRUE(r.find("deviceNote")->text.starts_with("Last used "))
          << r.find("deviceNote")->text;
    }
  }
  ASSERT_TRUE(menu().perform("remove", "BOB-PHONE"));
  EXPECT_EQ(model().devices().size(), 1u);
}

// Ten events are logged and the newest five shown, newest first: 9, 8, 7, 6, 5. Event 8 is the one
// logged as a failure, so the second row is red.
TEST_F(MenuTest, ActivityShowsTheFiveNewest) {
  EXPECT_FALSE(panel().find("activity"));
  for (int i = 0; i < 10; ++i) model().appendLog("event " + std::to_string(i), i == 8);
  Row a = row(panel(), "activity");
  EXPECT_EQ(a.text, "Recent activity");
  ASSERT_EQ(a.children.size(), 5u);
  EXPECT_EQ(a.children[0].text, "event 9");
  EXPECT_EQ(a.children[1].color, "red");
  EXPECT_EQ(a.children[4].text, "event 5");
  // The simulated clock starts at midnight UTC and hasn't been moved in this test.
  EXPECT_EQ(a.children[0].detail, "12:00 AM");
}

// Switches take "on" or "off" and report the same words back. The picker's values are seconds as
// text, and "Until answered" is really 86400 seconds, one day.
TEST_F(MenuTest, OptionsSwitchesAndWaitPicker) {
  Row p = panel();
  EXPECT_EQ(ids(row(p, "options")),
            (std::vector<std::string>{"keepAwake", "openAtLogin", "fillDialogs", "sudo", "wait"}));
  EXPECT_EQ(row(p, "keepAwake").value, "on");
  ASSERT_TRUE(menu().perform("keepAwake", "off"));
  ASSERT_TRUE(menu().perform("openAtLogin", "on"));
  ASSERT_TRUE(menu().perform("fillDialogs", "off"));
  p = panel();
  EXPECT_EQ(row(p, "keepAwake").value, "off");
  EXPECT_EQ(row(p, "openAtLogin").value, "on");
  EXPECT_EQ(row(p, "fillDialogs").value, "off");
  EXPECT_FALSE(model().keepAwakeOnPower());
  EXPECT_TRUE(model().launchAtLogin());

  Row wait = row(p, "wait");
  EXPECT_EQ(wait.choices,
            (std::vector<std::pair<std::string, std::string>>{{"30", "30 seconds"},
                                                              {"60", "1 minute"},
                                                              {"300", "5 minutes"},
                                                              {"900", "15 minutes"},
                                                              {"86400", "Until answered"}}));
  EXPECT_EQ(wait.selected, "30");
  ASSERT_TRUE(menu().perform("wait", "900"));
  EXPECT_EQ(model().approvalWait(), 900);
  // Only the offered choices are accepted: 45 is a number but not a choice, and "900x" must not be
  // read as 900.
  for (const char* bad : {"45", "", "900x", "-30"}) {
    EXPECT_FALSE(menu().perform("wait", bad)) << bad;
  }
  EXPECT_FALSE(menu().perform("nonsense"));
  ASSERT_TRUE(menu().perform("quit"));
  EXPECT_EQ(workspace_.quits, 1);
}

// Puts each sudo state on disk and checks its wording, button and colour, once with the helpers
// and once without. The state comes from three files: the PAM line, the approvers list and the
// installed checker.
TEST_F(MenuTest, SudoRowPerStateWithAndWithoutHelpers) {
  // The stored trusted list is empty, which is not the same as having no list, where every phone
  // counts as confirmed.
  storePassword(testing::kAccountPassword, std::vector<TrustedDevice>{});
  pairPhone("ADA-PHONE", "Ada's iPhone");
  pairPhone("BOB-PHONE", "Bob's iPhone");
  model().stopPairing();
  const std::string line =
      "auth sufficient " + paths_.pamModule + " " + paths_.installedChecker + "\n";
  // Builds the approvers file for the given ids, with the names and keys of the paired phones. An
  // id that matches no phone adds one approver that isn't paired: with ADA-PHONE, BOB-PHONE and
  // GONE, two of the three ids match, so "Old iPhone" is appended.
  auto approversOf = [&](std::vector<std::string> ids) {
    Approvers a;
    for (const MacDevice& d : model().devices()) {
      if (std::find(ids.begin(), ids.end(), d.id) == ids.end()) continue;
      a.devices.push_back(Approver{.id = d.id, .name = d.name, .publicKey = d.publicKey});
    }
    if (ids.size() > a.devices.size()) {
      a.devices.push_back(Approver{.id = "GONE", .name = "Old iPhone", .publicKey = Bytes(65, 4)});
    }
    return a.toIndentedJSON();
  };
  // One state of the disk and the row expected for it. An empty `pam` or `approvers` means that
  // the file doesn't exist.
  struct Case {
    const char* what;
    std::optional<std::string> pam;
    std::optional<std::string> approvers;
    std::string version;  // of the installed checker; "" for none
    Kind kind;
    std::string detailWithHelpers;
    std::string detailWithout;
    std::string label;
    bool orange;
  };
  // With the PAM line in place, a missing approvers file means left over, a paired phone missing
  // from it means outdated, and an approver who isn't paired means stale. The outdated and stale
  // cases install no checker and still get those kinds; only the last case, with matching
  // approvers, turns on the version, 0.9 against 1.0.
  const Case cases[] = {
      {"off", std::nullopt, std::nullopt, "", Kind::kOff,
       "sudo asks for your password. To approve it with your iPhone first, turn this on. The "
       "first time, macOS has you finish in Terminal.",
       "sudo asks for your password. To approve it with your iPhone first, run "
       "scripts/enable-mac-sudo.sh. The first time, macOS has you finish in Terminal.",
       "Turn on\u2026", false},
      {"line left over", line, std::nullopt, "", Kind::kLineLeftOver,
       "sudo asks for your password. Quillmoor's line stays in /etc/pam.d/sudo_local until you "
       "remove it; macOS only lets Terminal change that file.",
       "sudo asks for your password. Quillmoor's line stays in /etc/pam.d/sudo_local until you "
       "remove it; macOS only lets Terminal change that file.",
       "Turn on\u2026", false},
      {"on", line, approversOf({"ADA-PHONE", "BOB-PHONE"}), "1.0", Kind::kOn,
       "sudo waits for your iPhone first, then asks for your password.",
       "sudo waits for your iPhone first, then asks for your password.", "Turn off\u2026", false},
      {"outdated", line, approversOf({"ADA-PHONE"}), "", Kind::kOutdated,
       "Bob's iPhone can't approve sudo yet. To add it, update this.",
       "Bob's iPhone can't approve sudo yet. To add it, run scripts/enable-mac-sudo.sh again.",
       "Update\u2026", true},
      {"stale", line, approversOf({"ADA-PHONE", "BOB-PHONE", "GONE"}), "", Kind::kStale,
       "Old iPhone isn't paired anymore but can still approve sudo. To take it out, update "
       "this.",
       "Old iPhone isn't paired anymore but can still approve sudo. To take it out, run "
       "scripts/enable-mac-sudo.sh again.",
       "Update\u2026", true},
      {"other version", line, approversOf({"ADA-PHONE", "BOB-PHONE"}), "0.9", Kind::kOtherVersion,
       "sudo still uses another version of Quillmoor. To use this one, update this.",
       "sudo still uses another version of Quillmoor. To use this one, run "
       "scripts/enable-mac-sudo.sh again.",
       "Update\u2026", true},
  };
  // Opening a stream for writing doesn't create directories, so the checker's has to exist first.
  std::filesystem::create_directories(std::filesystem::path(paths_.installedChecker).parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from none of the three files, so nothing carries over from the one before.
    // Removing a file that isn't there is no error.
    std::filesystem::remove(paths_.pamFile);
    std::filesystem::remove(paths_.approversFile);
    std::filesystem::remove(paths_.installedChecker);
    if (c.pam) write(paths_.pamFile, *c.pam);
    if (c.approvers) write(paths_.approversFile, *c.approvers);
    if (!c.version.empty()) {
      // A script that prints a version takes the place of the checker; it has to be executable to
      // be asked.
      write(paths_.installedChecker, "#!/bin/sh\necho " + c.version + "\n");
      ::chmod(paths_.installedChecker.c_str(), 0755);
    }
    for (bool helpers : {true, false}) {
      SCOPED_TRACE(helpers ? "with helpers" : "without helpers");
      // The helper is changed before the relaunch so that the new setup finds it in its new state.
      setHelpers(helpers);
      relaunch();
      // This first panel is thrown away. It sets off the version lookup, which ends on the loop,
      // and only the second panel is checked.
      panel();
      loop_.runUntilIdle();  // the installed checker's version
      Row p = panel();
      EXPECT_EQ(kindName(sudo_->sudoApprovals().kind), kindName(c.kind));
      Row sudo = row(p, "sudo");
      EXPECT_EQ(sudo.text, "Approve sudo from iPhone");
      EXPECT_EQ(sudo.detail, helpers ? c.detailWithHelpers : c.detailWithout);
      EXPECT_EQ(sudo.detailColor, c.orange ? "orange" : "secondary");
      Row b = row(sudo, "sudoButton");
      EXPECT_EQ(b.label, c.label);
      // Without helpers the button row is hidden but still in the tree with its label, so it can
      // be found either way.
      EXPECT_EQ(b.visible, helpers);
      // The link that removes the line appears with or without helpers, but only in the left-over
      // state.
      EXPECT_EQ(p.find("removeSudoLine") != nullptr, c.kind == Kind::kLineLeftOver);
      if (c.kind == Kind::kLineLeftOver) {
        EXPECT_EQ(row(p, "removeSudoLine").label, "Remove the line in Terminal\u2026");
      }
    }
  }
}

// Clicks the sudo button twice, first with an unsigned app and then with an administrator prompt
// that gets cancelled. perform() reports only that the run started; a failure of the run shows up
// later as the sudoError row.
TEST_F(MenuTest, SudoButtonRunsTheSetupAndShowsItsError) {
  storePassword(testing::kAccountPassword, std::vector<TrustedDevice>{});
  pairPhone("ADA-PHONE", "Ada's iPhone");
  model().stopPairing();
  signer_.teamIdentifier.reset();
  ASSERT_TRUE(menu().perform("sudoButton"));
  loop_.runUntilIdle();
  EXPECT_EQ(row(panel(), "sudoError").text,
            "This copy of Quillmoor isn't signed, so it can't set up sudo.");
  EXPECT_EQ(row(panel(), "sudoError").color, "red");

  // A cancelled prompt shows nothing; the error of the last attempt goes.
  signer_ = SimSigner();
  // The PAM line without an approvers file is the left-over state, which the Terminal removal at
  // the end needs.
  write(paths_.pamFile, "auth sufficient " + paths_.pamModule + " " + paths_.installedChecker);
  // Sets what the administrator prompt will answer in the next run. The run fails with exit status
  // 1, but a cancelled prompt is the user's choice and not shown as an error.
  sudoSystem_.answerAdministrator(
      {.exitStatus = 1, .err = "execution error: User canceled. (-128)"});
  ASSERT_TRUE(menu().perform("sudoButton"));
  EXPECT_FALSE(row(menu().panel(), "sudoButton").enabled) << "busy";
  EXPECT_FALSE(menu().perform("sudoButton")) << "a second click starts no second run";
  loop_.runUntilIdle();
  Row p = panel();
  EXPECT_FALSE(p.find("sudoError"));
  EXPECT_TRUE(row(p, "sudoButton").enabled);

  // In state lineLeftOver, the Terminal removal.
  ASSERT_TRUE(menu().perform("removeSudoLine"));
  // A count of one also shows that the cancelled run opened nothing in Terminal.
  EXPECT_EQ(sudoSystem_.openedInTerminal().size(), 1u);
}

// The invite exists as soon as perform() returns, with no loop run in between, and its section
// replaces setup and devices until it is cancelled.
TEST_F(MenuTest, PairingSectionCopyCancelAndQr) {
  ASSERT_TRUE(menu().perform("pairIPhone"));
  ASSERT_TRUE(model().invite());
  Row p = panel();
  EXPECT_EQ(ids(p), (std::vector<std::string>{"header", "divider", "pairing", "divider", "options",
                                              "divider", "quit"}));
  Row pairing = row(p, "pairing");
  EXPECT_EQ(ids(pairing), (std::vector<std::string>{"pairingTitle", "qr", "pairingHelp",
                                                    "countdown", "pairingButtons"}));
  EXPECT_EQ(row(p, "pairingTitle").text, "Scan with your iPhone's Camera");
  EXPECT_EQ(row(p, "pairingHelp").text,
            "Install Quillmoor on your iPhone first. Scanning the code opens it and pairs.");
  EXPECT_EQ(row(p, "countdown").text, "Code expires in 5:00");
  const std::string url = model().invite()->url();
  EXPECT_TRUE(url.starts_with("quillmoor://pair?d=")) << url;
  Row qr = row(p, "qr");
  ASSERT_TRUE(qr.qr);
  EXPECT_EQ(qr.value, url);
  // Level M at this length needs more modules than level L would.
  EXPECT_EQ((qr.qr->size - 17) % 4, 0);

  // 300 s less 239 s leaves 61 s, shown as 1:01. The text is worked out from the clock whenever a
  // panel is built.
  loop_.advance(std::chrono::seconds(239));
  EXPECT_EQ(row(menu().panel(), "countdown").text, "Code expires in 1:01");

  EXPECT_EQ(row(p, "copyCode").label, "Copy code");
  ASSERT_TRUE(menu().perform("copyCode"));
  EXPECT_EQ(pasteboard_.text(), url);
  EXPECT_EQ(row(menu().panel(), "copyCode").label, "Copied");

  ASSERT_TRUE(menu().perform("cancelPairing"));
  EXPECT_FALSE(model().invite());
  p = menu().panel();
  EXPECT_FALSE(p.find("pairing"));
  EXPECT_TRUE(p.find("setup"));
  // "Copied" belongs to the invite it was clicked on, so a new invite brings back the first label.
  ASSERT_TRUE(menu().perform("pairIPhone"));
  EXPECT_EQ(row(menu().panel(), "copyCode").label, "Copy code") << "a new pairing starts fresh";
}

// Adds what is lacking one step at a time until the icon is no longer dimmed, then takes
// Accessibility access away again. A connected relay isn't enough without a paired phone.
// iconDimmed() is read without building a panel, so the test refreshes the model itself after each
// change.
TEST_F(MenuTest, IconDimmedUntilReady) {
  screen_.eventAccess = true;
  storePassword(testing::kAccountPassword, std::vector<TrustedDevice>{});
  EXPECT_TRUE(menu().iconDimmed()) << "connecting, no phone";
  connected();
  model().refresh();
  EXPECT_TRUE(menu().iconDimmed()) << "no phone";
  pairPhone("ADA-PHONE", "Ada's iPhone");
  model().refresh();
  EXPECT_FALSE(menu().iconDimmed());
  screen_.eventAccess = false;
  model().refresh();
  EXPECT_TRUE(menu().iconDimmed()) << "no Accessibility access";
}

}  // namespace
}  // namespace qm::mac
