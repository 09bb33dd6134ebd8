/*
 * Drives the pairing command against an agent served by the fixture, and the QR renderer on its
 * own, judging both by the text they produce. A test prepares the state and clock, calls serve()
 * where it wants a running agent, and hands the command a tick callback. While the command waits,
 * that callback plays the phone, the passing of time, a signal or the agent's end. Drawn codes are
 * turned into a picture and read back by zbarimg, so the tests that decode need that program
 * installed.
 */
#include "linux/cli/pair.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AppCore/phone.h"
#include "linux/agent/agent_testing.h"
#include "linux/agent/control.h"

namespace qm {
namespace {

// The half-block text turned back into modules: true for dark. Each
// character is two rows; "█" both light, "▀" upper light, "▄" lower light,
// " " both dark.
std::vector<std::vector<bool>> qrModules(const std::string& qrText) {
  std::vector<std::vector<bool>> rows;
  std::istringstream lines(qrText);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<bool> upper, lower;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(true);
        lower.push_back(true);
        ++i;
        continue;
      }
      // The block characters take three bytes each in UTF-8 (U+2588 is E2 96 88), so anything but
      // a space is consumed three bytes at a time.
      std::string ch = line.substr(i, 3);
      i += 3;
      // The names turn over here: "▄" draws its lower half light, which leaves the upper module
      // dark, and the other way round for "▀".
      bool upperDark = ch == "\u2584", lowerDark = ch == "\u2580";
      // The failure doesn't stop the loop: a stray character counts as two light modules, so the
      // rows keep their width.
      if (ch != "\u2588" && !upperDark && !lowerDark)
        ADD_FAILURE() << "stray character in " << line;
      upper.push_back(upperDark);
      lower.push_back(lowerDark);
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

// Decodes the drawn code with zbarimg from a PGM picture of it.
std::string decodeQR(const std::string& qrText) {
  auto modules = qrModules(qrText);
  // Each module becomes 4 by 4 pixels: a code 29 columns wide drawn in 15 lines gives 30 rows, a
  // picture of 116 by 120.
  const int scale = 4;
  const size_t h = modules.size(), w = modules.empty() ? 0 : modules[0].size();
  // The process id keeps test programs that run at the same time from writing each other's
  // picture.
  std::string path = ::testing::TempDir() + "qr_" + std::to_string(::getpid()) + ".pgm";
  {
    // The inner block ends the stream's life, so the picture is flushed and closed before zbarimg
    // opens it.
    std::ofstream pgm(path, std::ios::binary);
    pgm << "P5\n" << w * scale << " " << h * scale << "\n255\n";
    for (size_t y = 0; y < h * scale; ++y) {
      for (size_t x = 0; x < w * scale; ++x) {
        // The width is taken from the first row; a shorter row is padded with light pixels instead
        // of being read past its end.
        bool dark = x / scale < modules[y / scale].size() && modules[y / scale][x / scale];
        pgm.put(dark ? '\0' : '\xff');
      }
    }
  }
  // Switches every kind of code off, then QR alone back on; --raw prints the bare text without a
  // type in front. If zbarimg can't run, nothing is read and the result is empty, which fails the
  // caller's comparison.
  std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + path + "' 2>/dev/null";
  std::string decoded;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) decoded.append(buf, n);
    ::pclose(p);
  }
  std::remove(path.c_str());
  if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  return decoded;
}

// Counts the characters of UTF-8 text by skipping continuation bytes (10xxxxxx): "█ " has four
// bytes but gives 2. That equals the width, as each character of the code fills one column.
size_t columns(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

// Tests lengths on both sides of a version's capacity, so a higher correction level or a
// needlessly large version shows up as a wrong size. A version v symbol has 17 + 4v modules per
// side: 61 for version 11, 65 for version 12. The link prefix is 19 bytes, so 302 more make
// exactly 321.
TEST(RenderQRTest, QuietZoneAndSmallestVersionAtLevelL) {
  const std::string full = "\u2588", upper = "\u2580";
  struct Case {
    std::string text;
    size_t symbol;  // modules per side
  } cases[] = {
      {std::string(17, 'a'), 21},                           // version 1-L holds 17 bytes
      {std::string(18, 'a'), 25},                           // one more needs version 2
      {"quillmoor://pair?d=" + std::string(302, 'x'), 61},  // version 11-L holds 321
      {"quillmoor://pair?d=" + std::string(303, 'x'), 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto qr = renderQR(c.text);
    ASSERT_TRUE(qr) << qr.error().message();
    std::vector<std::string> lines;
    std::istringstream in(*qr);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // 4 quiet rows above, the symbol (odd) plus one quiet row in pairs, 3
    // quiet rows below.
    ASSERT_EQ(lines.size(), 2 + (c.symbol + 1) / 2 + 2);
    // Four quiet modules on each side: a symbol of 21 makes lines of 29 characters.
    for (const std::string& l : lines) EXPECT_EQ(columns(l), c.symbol + 8) << l;
    std::string fullLine, upperLine;
    for (size_t i = 0; i < c.symbol + 8; ++i) fullLine += full, upperLine += upper;
    EXPECT_EQ(lines[0], fullLine);
    EXPECT_EQ(lines[1], fullLine);
    EXPECT_EQ(lines[lines.size() - 2], fullLine);
    // 21 + 8 = 29 rows is an odd number, so the 15th line has a real row only in its upper half
    // and leaves the lower one unlit.
    EXPECT_EQ(lines.back(), upperLine);
    // The finder pattern's corner is dark: the code starts at column 4.
    EXPECT_EQ(lines[2].substr(0, 4 * 3), full + full + full + full);
    // Byte 12 follows four characters of three bytes; a space there means the symbol's first two
    // rows both begin dark.
    EXPECT_EQ(lines[2][12], ' ');
    EXPECT_EQ(decodeQR(*qr), c.text);
  }
}

// Points the command's output, errors and terminal at two string streams and a plain file, so a
// test can read the first two and type through the third. The zone is fixed to UTC because the
// command prints a time of day, which would otherwise depend on the machine.
class PairCommandTest : public fixtures::ControlFixture {
 public:
  void SetUp() override {
    ControlFixture::SetUp();
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    options_.client.out = &out_;
    options_.client.err = &err_;
    options_.client.tty = dir_ + "/answer";
    options_.client.user = [] { return std::string("ada"); };
    std::ofstream(options_.client.tty) << "";
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
    ControlFixture::TearDown();
  }

  // The invite link as the command printed it.
  std::string printedLink() {
    std::string text = out_.str();
    const std::string marker = "Or paste this into the Quillmoor app:\n";
    size_t at = text.find(marker);
    // Empty when the link hasn't been printed, so the caller's check fails with the output at
    // hand.
    if (at == std::string::npos) return "";
    at += marker.size();
    return text.substr(at, text.find('\n', at) - at);
  }
  // The QR code as the command printed it.
  std::string printedQR() {
    std::string text = out_.str();
    // The code starts after the blank line below the "Scan this" sentence. Call this only once the
    // link is known to be printed, since neither search is checked here.
    size_t start = text.find(":\n\n") + 3;
    return text.substr(start, text.find("\nOr paste") - start);
  }

  // A tick that pairs `p` from the printed link on the first tick.
  std::function<bool()> pairOnFirstTick(const phone::Phone& p) {
    // The count lives in the callback itself (hence mutable), so each callback made here starts
    // again at zero.
    return [this, p, ticks = 0]() mutable {
      if (++ticks == 1) {
        auto invite = phone::readInvite(printedLink());
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda
        // returning bool can't do.
        EXPECT_TRUE(invite.has_value());
        if (invite) {
          // Hands the request straight to the agent, so no relay is needed for pairing in these
          // tests.
          Agent::Answer a = agent_->handle("/v1/pair", p.pairRequest(*invite).toJSON());
          EXPECT_EQ(a.status, 200) << a.body;
        }
      }
      // Returning false ends the wait, so if the pairing goes unnoticed the command gives up at
      // the 100th tick and the test doesn't hang.
      return ticks < 100;
    };
  }

  PairOptions options_;
  std::ostringstream out_, err_;
};

TEST_F(PairCommandTest, PhonePairsOnAComputerThatNeedsNoPassword) {
  // Five minutes from here is 09:10:30; the output expected below names the end as 09:10, without
  // seconds.
  clock_.set(Time::parse("2026-03-07T09:05:30Z").value());
  phone::Phone old = newPhone("PHONE-OLD", "Old iPhone");
  // A phone is already paired, so the command has to name the one that joins during the window,
  // not just any in the list.
  state_.devices = {deviceOf(old)};
  serve();
  // Without this the output would begin with the line about the missing relay connection, and the
  // exact comparison below would fail.
  agent_->setRelayStatus("connected");
  options_.tick = pairOnFirstTick(newPhone("PHONE-A", "Ada's iPhone"));
  ASSERT_TRUE(cmdPair(options_));

  const std::string link = printedLink();
  // rfind from position 0 is a prefix test. It is fatal because printedQR below relies on the code
  // having been printed.
  ASSERT_EQ(link.rfind("quillmoor://pair?d=", 0), 0u) << out_.str();
  EXPECT_EQ(decodeQR(printedQR()), link);
  EXPECT_EQ(out_.str(),
            "Scan this with your iPhone's Camera app (Quillmoor must be installed):\n\n" +
                renderQR(link).value() + "\nOr paste this into the Quillmoor app:\n" + link +
                "\n\nWaiting for your iPhone until 09:10. Press Ctrl-C to cancel.\n"
                "Paired Ada's iPhone.\n"
                "Unlock this computer from the Quillmoor app.\n");
  EXPECT_EQ(err_.str(), "");
}

// The order of the cases matters: the skipped one stores nothing, so the second phone is asked
// again; the second stores the password, which is what the third phone's check rests on.
TEST_F(PairCommandTest, PhonePairsAndThePasswordIsAskedFor) {
  screen_.passwordNeeded = true;
  serve();
  struct Case {
    std::string typed;
    std::string ending;
    std::optional<std::string> stored;
  } cases[] = {
      {"\n",
       "Skipped. Run `quillmoor-agent set-password` later, or unlock once from an iPhone that "
       "already can.\n",
       std::nullopt},
      {"hunter2\n", " Quillmoor types it on the lock screen after you approve on your iPhone.\n",
       "hunter2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    out_.str("");
    err_.str("");
    // Opening the file truncates the previous answer, and the temporary stream closes at the end
    // of the statement, before the command reads it.
    std::ofstream(options_.client.tty) << c.typed;
    std::string name = "Phone " + std::to_string(++n);
    options_.tick = pairOnFirstTick(newPhone("PHONE-" + std::to_string(n), name));
    ASSERT_TRUE(cmdPair(options_));
    std::string text = out_.str();
    EXPECT_NE(text.find("Paired " + name + ".\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - c.ending.size()), c.ending) << text;
    // The whole error stream is compared, so a typed password echoed there would fail the test.
    EXPECT_EQ(err_.str(), "Type the login password for ada once, so " + name +
                              " can unlock this computer (Enter to skip): \n");
    EXPECT_EQ(passwords_.stored(), c.stored);
  }
  // With the password in the keyring, the next phone is not asked.
  out_.str("");
  err_.str("");
  options_.tick = pairOnFirstTick(newPhone("PHONE-3", "Phone 3"));
  ASSERT_TRUE(cmdPair(options_));
  EXPECT_NE(out_.str().find("Paired Phone 3.\nUnlock this computer from the Quillmoor app.\n"),
            std::string::npos);
  EXPECT_EQ(err_.str(), "");
}

// A phone that was paired before and pairs again is reported like a new
// one, not as an expired code.
TEST_F(PairCommandTest, PhonePairedAgain) {
  clock_.set(Time::parse("2026-03-07T09:05:30Z").value());
  phone::Phone again = newPhone("PHONE-A", "Ada's iPhone");
  // The list already holds the phone that pairs below, so its id alone can't tell the command that
  // a pairing took place.
  state_.devices = {deviceOf(again)};
  serve();
  agent_->setRelayStatus("connected");
  clock_.advance(std::chrono::seconds(5));
  options_.tick = pairOnFirstTick(again);
  ASSERT_TRUE(cmdPair(options_)) << out_.str();
  EXPECT_NE(out_.str().find("Paired Ada's iPhone.\n"), std::string::npos) << out_.str();
}

// While the agent can't reach the relay the code is shown all the same,
// below a line that says why the phone can't use it yet.
TEST_F(PairCommandTest, RelayNotConnected) {
  serve();
  agent_->setRelayStatus("connecting");
  // Ends the wait at its first tick; the command's result is dropped because only the text printed
  // before matters here.
  options_.tick = [] { return false; };
  (void)cmdPair(options_);
  EXPECT_EQ(out_.str().rfind("This computer isn't connected to its relay (", 0), 0u) << out_.str();
  EXPECT_NE(out_.str().find(": connecting), so your iPhone can't pair until it is. The code stays "
                            "valid meanwhile.\n\nScan this"),
            std::string::npos)
      << out_.str();
}

TEST_F(PairCommandTest, WindowEndsWithoutAPhone) {
  serve();
  int ticks = 0;
  options_.tick = [&] {
    // Each tick moves the clock by a minute, so the window runs out without real waiting; the
    // limit of 100 only stops a window that never ends.
    clock_.advance(std::chrono::minutes(1));
    return ++ticks < 100;
  };
  auto s = cmdPair(options_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the pairing code expired; run `quillmoor-agent pair` again");
  // Five or six ticks are accepted, so the test doesn't settle on which side of the five-minute
  // edge the expiry is noticed.
  EXPECT_GE(ticks, 5);
  EXPECT_LE(ticks, 6);
}

TEST_F(PairCommandTest, SignalCancelsTheWindow) {
  serve();
  options_.tick = [] { return false; };
  auto s = cmdPair(options_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cancelled");
  // Cancelling has to close the window in the agent too, or the code would go on being accepted
  // after the command had gone.
  EXPECT_FALSE(agent_->auth().pairingActive());
}

TEST_F(PairCommandTest, AgentGoneOrNotRunning) {
  // With no agent the command has to fail before it starts waiting, so a single tick is already an
  // error.
  options_.tick = [] {
    ADD_FAILURE() << "no tick without an agent";
    return false;
  };
  auto s = cmdPair(options_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errAgentNotRunning));
  EXPECT_EQ(out_.str(), "");

  // The agent stops while the command waits: the next poll's error.
  serve();
  // Returning true asks the command to go on, so the error has to come from its own next contact
  // with the stopped agent.
  options_.tick = [this] {
    (void)stopServer();
    return true;
  };
  s = cmdPair(options_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errAgentNotRunning));
}

}  // namespace
}  // namespace qm
