// The simulated Mac's menu panel from the outside: quillmoor-mac-sim with
// the real relay and phone simulator, the sudo setup's files made by hand
// under the simulator's root, the panel read through the driver and as the
// web page it serves, its QR code decoded with zbar, and the page rendered
// by headless Chromium.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Mac/App/sudo_setup.h"
#include "Mac/Sim/sim_sudo.h"
#include "base/encoding.h"
#include "base/unix_socket.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/signing.h"
#include "e2e/harness.h"

namespace qm::e2e {
namespace {

using mac::SudoPaths;

// Given to the simulator as the account password in SetUp and saved through the driver in
// pairedAndConfirmed; the two must be the same text.
constexpr char kPassword[] = "correct horse";

// Looks in three fixed folders, in this order, and not in the test's PATH. An empty result means
// the program is not there to execute, and the tests that need it skip.
std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// One HTTP/1.1 exchange with 127.0.0.1:`port`; the whole answer.
std::string httpExchange(int port, const std::string& request) {
  // The read loop below ends when the server closes the connection, since nothing here parses
  // Content-Length. A failed connect or a short write leaves the answer empty, so a caller that
  // looks for a status line fails there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// zbarimg's decoded text: the line with the invite link (it may also print
// complaints about a missing system bus).
std::string decodedLink(const std::string& output) {
  // Without a link the whole output comes back, so that a failed comparison shows what zbarimg
  // printed. When no newline follows the link, the count passed to substr is larger than what is
  // left and is cut at the end of the text.
  size_t at = output.find("quillmoor://");
  if (at == std::string::npos) return output;
  return output.substr(at, output.find('\n', at) - at);
}

// Everything after the first blank line. The 4 skips the "\r\n\r\n" itself; an answer without one
// gives an empty body.
std::string body(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The QR code of the page's SVG as a grey-scale image zbar reads.
void svgToPgm(const std::string& svg, const std::string& path) {
  // An ASSERT in a helper returns only from the helper, so the caller wraps this in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well. Only the width is read: the image is taken
  // to be square.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex("width=\"(\\d+)\"")));
  const int side = std::stoi(m[1]);
  std::vector<unsigned char> pixels(static_cast<size_t>(side * side), 255);
  // Each dark module is a path piece that draws a 10 by 10 square from its top left corner. "M40
  // 50h10v10h-10z" blackens columns 40 to 49 of rows 50 to 59, and its first pixel is at index 50
  // * side + 40. If the page draws its modules in another way, nothing matches and the image stays
  // white.
  std::regex module("M(\\d+) (\\d+)h10v10h-10z");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), module); it != std::sregex_iterator();
       ++it) {
    int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    for (int j = 0; j < 10; ++j) {
      for (int i = 0; i < 10; ++i) pixels[static_cast<size_t>((y + j) * side + x + i)] = 0;
    }
  }
  // Binary PGM: a text header ended by one whitespace character, then one byte a pixel. The stream
  // is closed as the function returns, so the file is complete before zbarimg opens it.
  std::ofstream out(path, std::ios::binary);
  out << "P5 " << side << " " << side << " 255\n";
  out.write(reinterpret_cast<const char*>(pixels.data()),
            static_cast<std::streamsize>(pixels.size()));
}

// Chromium driven over its DevTools pipe (fd 3 in, fd 4 out, one JSON
// message per NUL): enough to run a script in the page it opened.
class DevToolsBrowser {
 public:
  ~DevToolsBrowser() {
    // The check matters beyond tidiness: pid_ is -1 before start and after a failed fork, and kill
    // with -1 signals every process the user may signal. Waiting after the kill leaves no zombie
    // behind, and lets the browser be gone before the temporary folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  // Takes `args` by value because execv wants pointers to writable strings, which are taken from
  // this copy. True means only that the fork worked; a failed exec shows later, when the pipe ends
  // and call returns nothing.
  bool start(const std::string& chromium, std::vector<std::string> args) {
    int toChrome[2], fromChrome[2];
    // Close-on-exec drops the child's spare copies of the pipe ends. Otherwise Chromium would hold
    // a write end of its own input pipe and never see it end when the test closes its side.
    if (::pipe2(toChrome, O_CLOEXEC) != 0 || ::pipe2(fromChrome, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChrome[0], 3);
      ::dup2(fromChrome[1], 4);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // The first entry is the program's own path, as argv[0], and the closing nullptr is what
      // tells execv where the list ends.
      std::vector<char*> argv{const_cast<char*>(chromium.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(chromium.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(toChrome[0]);
    ::close(fromChrome[1]);
    // The names are from the test's side: out_ is what the test writes and Chromium reads as fd 3,
    // in_ is what Chromium writes on fd 4.
    out_ = toChrome[1];
    in_ = fromChrome[0];
    return pid_ > 0;
  }
  // Sends a command and returns its answer (events in between are skipped).
  std::optional<json::object> call(json::object message) {
    // Each command gets a new number, and the answer carries the same one. That is how the loop
    // below tells it from events, which have no id.
    message["id"] = ++next_;
    std::string text = json::compact(message);
    text.push_back('\0');
    if (::write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    for (;;) {
      size_t end;
      // Reads until buffer_ holds a whole message. One read may bring half a message or several,
      // so what follows the NUL stays in buffer_ for the next pass or the next call.
      while ((end = buffer_.find('\0')) == std::string::npos) {
        pollfd p{in_, POLLIN, 0};
        // The 30 seconds are for each wait, not for the whole call: every chunk that arrives
        // starts them afresh. A timeout, a closed pipe or a read error gives an empty result.
        if (::poll(&p, 1, 30000) <= 0) return {};
        char chunk[65536];
        ssize_t n = ::read(in_, chunk, sizeof chunk);
        if (n <= 0) return {};
        buffer_.append(chunk, static_cast<size_t>(n));
      }
      std::string one = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      auto v = json::parse(one);
      if (v && v->is_object() && v->as_object().contains("id") &&
          v->as_object().at("id") == json::value(next_)) {
        // The answer may also be a protocol error, which has "error" in place of "result"; the
        // caller has to look.
        return v->as_object();
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int64_t next_ = 0;
  std::string buffer_;
};

// Each test gets a relay, a simulated Mac and a phone folder of its own. The tests act through the
// driver socket (drive and what is built on it) or through the page at port_, and read the outcome
// back through the driver.
class MacPanelTest : public testing::Test {
 protected:
  void SetUp() override {
    if (buildDir().empty()) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
    // The relay must be up before the simulator's arguments are built: its port, and with it
    // url(), is settled only by start.
    ASSERT_TRUE(relay_.start());
    // The user name has an apostrophe, which ends up in the setup script that the first test
    // compares. The page's port is not fixed here but read from the simulator's output below.
    Spawn spawn{macSimProgram(),
                {"--home", dir_ / "mac", "--relay", relay_.url(), "--user", "o'brien",
                 "--account-password", kPassword, "--computer-name", "Ada's Mac", "--panel", "0"}};
    spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "mac")};
    Result<Process> started = Process::start(spawn);
    ASSERT_TRUE(started) << started.error().message();
    mac_.emplace(std::move(*started));
    // The output is searched for the page's address only once, right after this line shows up, so
    // the simulator has to print the address before the driver socket.
    ASSERT_TRUE(mac_->waitFor("driver socket: ")) << mac_->output();
    std::smatch m;
    std::string out = mac_->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("panel page: http://127.0.0.1:(\\d+)/")))
        << out;
    port_ = std::stoi(m[1]);
  }

  // One command on a connection of its own: a line of JSON out, one JSON value of at most 1 MiB
  // back, within 20 seconds. A failure is recorded without ending the test, and an empty object is
  // returned, which text() turns into empty strings.
  json::object drive(const json::object& line) {
    auto c = UnixConnection::connect(dir_ / "mac/driver.sock", std::chrono::seconds(5));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    c->setDeadline(std::chrono::seconds(20));
    EXPECT_TRUE(c->writeLine(json::compact(line)));
    Result<std::string> answer = c->readValue(1 << 20);
    EXPECT_TRUE(answer) << answer.error().message();
    if (!answer) return {};
    auto v = json::parse(*answer);
    return v && v->is_object() ? v->get_object() : json::object{};
  }
  json::object press(const std::string& id, const std::string& value = "") {
    return drive({{"do", "press"}, {"id", id}, {"value", value}});
  }
  // The row with `id` in the panel now, as the driver gives it.
  json::object panelRow(const std::string& id) {
    json::object p = drive({{"do", "panel"}});
    // A std::function rather than a plain lambda, because the search calls itself by name. It goes
    // depth first, a row before its children, and the first match wins; each row must have "id"
    // and "children".
    std::function<std::optional<json::object>(const json::object&)> find =
        [&](const json::object& r) -> std::optional<json::object> {
      if (r.at("id") == json::value(id)) return r;
      for (const auto& c : r.at("children").as_array()) {
        if (auto f = find(c.as_object())) return f;
      }
      return std::nullopt;
    };
    // No panel, or no such row, gives an empty object, so a polling caller sees an empty detail
    // and tries again.
    if (!p.contains("panel")) return {};
    return find(p.at("panel").as_object()).value_or(json::object{});
  }
  std::string text(const json::object& o, const char* key) {
    return o.contains(key) ? std::string(o.at(key).as_string()) : std::string();
  }
  // A phone paired, the Mac password saved and the phone confirmed.
  std::string pairedAndConfirmed() {
    // The order counts: the invite exists once pairing has started, and the phone must have paired
    // before the state lists a device to confirm. The first device is the right one because only
    // one phone pairs here.
    json::object invite = drive({{"do", "startPairing"}});
    EXPECT_TRUE(phone_.pair(text(invite, "invite")));
    json::object saved = drive({{"do", "savePassword"}, {"password", kPassword}});
    EXPECT_TRUE(saved.contains("ok")) << json::compact(saved);
    json::object s = drive({{"do", "state"}});
    std::string id(s.at("devices").as_array()[0].as_object().at("id").as_string());
    drive({{"do", "confirm"}, {"id", id}});
    return id;
  }
  // The Mac's control socket's approvers list, as the app encodes it.
  Approvers approvers() {
    // The control socket's path comes from the simulator's state, and the request goes straight to
    // that socket, not through the driver. The tests thus build their files from the list the app
    // itself hands out.
    json::object s = drive({{"do", "state"}});
    auto c = UnixConnection::connect(text(s, "controlSocket"), std::chrono::seconds(5));
    EXPECT_TRUE(c);
    if (!c) return {};
    c->setDeadline(std::chrono::seconds(20));
    EXPECT_TRUE(c->writeLine(R"({"command":"approvers"})"));
    Result<std::string> answer = c->readValue(1 << 20);
    auto v = json::parse(answer ? *answer : "");
    EXPECT_TRUE(v && v->is_object() && v->as_object().contains("approvers")) << *answer;
    auto a = Approvers::fromJSON(json::compact(v->as_object().at("approvers")));
    EXPECT_TRUE(a);
    return a ? *a : Approvers{};
  }
  SudoPaths paths() {
    // The values are matched to the fields of SudoPaths by position. All come from text(), so two
    // swapped keys would still compile.
    json::object p = drive({{"do", "sudoPaths"}});
    return SudoPaths{text(p, "installedChecker"), text(p, "approversFile"), text(p, "pamFile"),
                     text(p, "pamModule"), text(p, "helpers")};
  }
  void write(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream is closed at the end of this statement, so the content is on file before
    // the mode is set. The mode needs its own step because a stream can't ask for the execute bit.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
  }
  // Polls until the sudo row's detail is `want` (the installed checker's
  // version is read off the main thread).
  bool sudoDetailBecomes(const std::string& want) {
    // 100 tries 50 ms apart: about five seconds of sleep, plus the time the driver takes to
    // answer. On failure the row is read once more for the message.
    for (int i = 0; i < 100; ++i) {
      if (text(panelRow("sudo"), "detail") == want) return true;
      usleep(50'000);
    }
    ADD_FAILURE() << "sudo row: " << text(panelRow("sudo"), "detail") << "\nwanted: " << want;
    return false;
  }

  // Members go away in reverse order, so the folder, declared first, is removed only after the
  // simulator and relay that keep files in it are gone. relay_ and phone_ also take their paths
  // from it.
  TempDir dir_;
  Relay relay_{dir_.path()};
  std::optional<Process> mac_;
  Phone phone_{dir_ / "phone"};
  int port_ = 0;
};

TEST_F(MacPanelTest, SudoRowsFollowHandMadeFilesAndTurnOnWritesTheTerminalFile) {
  pairedAndConfirmed();
  const SudoPaths p = paths();
  write(p.helper("quillmoor-agent"), "#!/bin/sh\n", 0755);
  ASSERT_TRUE(sudoDetailBecomes(
      "sudo asks for your password. To approve it with your iPhone first, turn this on. The "
      "first time, macOS has you finish in Terminal."));
  EXPECT_EQ(text(panelRow("sudoButton"), "label"), "Turn on\u2026");

  // "Turn on…" writes the Terminal files.
  ASSERT_TRUE(press("sudoButton").contains("ok"));
  json::array opened;
  // The files appear some time after the press is answered, so this polls for up to about five
  // seconds.
  for (int i = 0; i < 100 && opened.empty(); ++i, usleep(50'000)) {
    opened = drive({{"do", "terminal"}}).at("opened").as_array();
  }
  // Exactly one path may have been opened. It is the command file, and root.sh is looked for in
  // the same folder.
  ASSERT_EQ(opened.size(), 1u);
  const std::string command(opened[0].as_string());
  const std::string folder = std::filesystem::path(command).parent_path();
  const Approvers list = approvers();
  // Builds the script again from the same inputs and expects the file to match it byte for byte.
  // The approvers are fetched just before, so they are those of the phone paired above.
  mac::SetupScriptInput in{.paths = p,
                           .teamIdentifier = *mac::SimSigner().teamIdentifier,
                           .codeHashes = *mac::SimSigner().hashes,
                           .approversJSON = list.toJSON(),
                           .userName = "o'brien",
                           .ask = true};
  const std::string script = readFile(folder + "/root.sh");
  EXPECT_EQ(script, mac::setupScript(in));
  // The expected command holds the SHA-256 of root.sh as read from disk, so the two files must
  // belong together, not just each look right.
  EXPECT_EQ(readFile(command),
            mac::terminalCommand("Quillmoor turns on sudo approvals. sudo asks for your Mac "
                                 "password, then which iPhones to trust.",
                                 folder + "/root.sh", hexEncode(sha256(script)), folder));

  // As enable-sudo would leave it: the line and the hashed approvers.
  const std::string line = "auth       sufficient     " + p.pamModule + " " + p.installedChecker;
  // The same `line` is used again in the last case below, with a "#" in front.
  write(p.pamFile, "# sudo_local\n" + line + "\n");
  write(p.approversFile, list.hashed().toIndentedJSON());
  EXPECT_TRUE(sudoDetailBecomes("sudo waits for your iPhone first, then asks for your password."));
  EXPECT_EQ(text(drive({{"do", "state"}}), "sudoApprovals"), "on");
  EXPECT_EQ(text(panelRow("sudoButton"), "label"), "Turn off\u2026");

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string detail;
  };
  const std::string name = list.devices[0].name;
  // The cases run in order on the same files and build on each other. The first two start from a
  // clean copy of the list and change one thing; the third puts the list back and replaces the
  // checker; the fourth removes both and leaves the line; the fifth restores the list, while the
  // checker stays removed. Moving a case changes what it tests.
  const Case cases[] = {
      {"re-keyed phone",
       [&] {
         Approvers a = list.hashed();
         // Flips one bit of the key and leaves the id hash alone, so the entry still names the
         // paired phone but with another key.
         a.devices[0].publicKey[20] ^= 1;
         write(p.approversFile, a.toIndentedJSON());
       },
       name + " can't approve sudo yet. To add it, update this."},
      {"removed phone still listed",
       [&] {
         Approvers a = list.hashed();
         // The paired phone's entry stays as it was, so the extra one, whose id hash belongs to no
         // paired phone, is the only difference.
         a.devices.push_back(Approver{
             .idHash = deviceIDHash("GONE"), .name = "Old iPhone", .publicKey = Bytes(65, 4)});
         write(p.approversFile, a.toIndentedJSON());
       },
       "Old iPhone isn't paired anymore but can still approve sudo. To take it out, update "
       "this."},
      {"another checker version",
       [&] {
         write(p.approversFile, list.hashed().toIndentedJSON());
         // A checker that answers "version" with 0.0.1. It has to be executable, since the version
         // is learned by running it.
         write(p.installedChecker, "#!/bin/sh\n[ \"$1\" = version ] && echo 0.0.1\n", 0755);
       },
       "sudo still uses another version of Quillmoor. To use this one, update this."},
      {"line left over",
       [&] {
         std::filesystem::remove(p.installedChecker);
         std::filesystem::remove(p.approversFile);
       },
       "sudo asks for your password. Quillmoor's line stays in /etc/pam.d/sudo_local until you "
       "remove it; macOS only lets Terminal change that file."},
      {"commented line",
       [&] {
         write(p.approversFile, list.hashed().toIndentedJSON());
         // With the list in place but the line commented out, the row must read as it did before
         // the setup: PAM ignores what follows a "#".
         write(p.pamFile, "#" + line + "\n");
       },
       "sudo asks for your password. To approve it with your iPhone first, turn this on. The "
       "first time, macOS has you finish in Terminal."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // EXPECT, so that one wrong text doesn't hide the cases after it; SCOPED_TRACE names the case
    // that failed.
    EXPECT_TRUE(sudoDetailBecomes(c.detail));
  }
}

TEST_F(MacPanelTest, QrCodeOfThePageDecodesToTheCopiedInvite) {
  const std::string zbar = findProgram("zbarimg");
  if (zbar.empty()) GTEST_SKIP() << "zbarimg is not installed (zbar-tools)";
  // The page serves /qr.svg only while pairing; before that it answers 404, as the next test
  // checks.
  ASSERT_TRUE(press("pairIPhone").contains("ok"));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string svg = body(httpExchange(port_, "GET /qr.svg HTTP/1.1\r\n" + host + "\r\n"));
  ASSERT_NE(svg.find("<svg"), std::string::npos) << svg;
  ASSERT_NO_FATAL_FAILURE(svgToPgm(svg, dir_ / "qr.pgm"));
  // --raw leaves out the symbol type that zbarimg otherwise puts before the text.
  Ran decoded = runProgram(Spawn{zbar, {"-q", "--raw", dir_ / "qr.pgm"}});
  ASSERT_EQ(decoded.status, 0) << decoded.output;
  std::string link = decodedLink(decoded.output);

  ASSERT_TRUE(press("copyCode").contains("ok"));
  json::object pasteboard = drive({{"do", "pasteboard"}});
  EXPECT_EQ(text(pasteboard, "text"), link);
  EXPECT_TRUE(link.starts_with("quillmoor://pair?d=")) << link;
  EXPECT_EQ(text(panelRow("copyCode"), "label"), "Copied");
  // The phone pairs with what it scanned.
  EXPECT_TRUE(phone_.pair(link));
}

TEST_F(MacPanelTest, PageServesOnlyItsOwnHostAndBoundedRequests) {
  // Ends in one CRLF, so one more after it closes the headers. The port is part of the value.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  };
  // The lengths fit the bodies, so that each request is refused for the reason its case names:
  // "id=pairIPhone&" is 14 bytes and "id=nosuch" is 9.
  const Case cases[] = {
      {"the page", "GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200"},
      {"another host name", "GET / HTTP/1.1\r\nHost: attacker.example:80\r\n\r\n", "HTTP/1.1 421"},
      {"another site's form",
       "POST /action HTTP/1.1\r\n" + host +
           "Origin: http://attacker.example\r\nContent-Length: 14\r\n\r\nid=pairIPhone&",
       "HTTP/1.1 403"},
      {"an unknown control",
       "POST /action HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\nid=nosuch", "HTTP/1.1 400"},
      {"a body too large",
       "POST /action HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n" +
           std::string(100000, 'a'),
       "HTTP/1.1 400"},
      {"no code while not pairing", "GET /qr.svg HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(httpExchange(port_, c.request).starts_with(c.status))
        << httpExchange(port_, c.request).substr(0, 200);
  }
  // None of the requests above may have started pairing, above all the form with the foreign
  // Origin, which names the same control as the accepted form below.
  EXPECT_EQ(drive({{"do", "state"}}).at("pairing"), json::value(false));

  // The page's own "Pair iPhone…" form, submitted as the browser does.
  std::string page = body(httpExchange(port_, "GET / HTTP/1.1\r\n" + host + "\r\n"));
  ASSERT_NE(page.find("data-id=\"pairIPhone\""), std::string::npos);
  ASSERT_NE(page.find("Paired iPhones"), std::string::npos);
  // The same control as in the refused form, now with the page's own address as Origin. The answer
  // is a 303, which sends a browser back to a page with GET.
  std::string form = "id=pairIPhone&value=";
  std::string answer = httpExchange(
      port_, "POST /action HTTP/1.1\r\n" + host +
                 "Origin: http://127.0.0.1:" + std::to_string(port_) +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 303")) << answer;
  EXPECT_EQ(drive({{"do", "state"}}).at("pairing"), json::value(true));
}

// A real browser renders the page: its screenshot holds the QR code, which
// decodes to the invite.
TEST_F(MacPanelTest, HeadlessChromiumRendersThePanel) {
  const std::string chromium = findProgram("chromium");
  const std::string zbar = findProgram("zbarimg");
  if (chromium.empty() || zbar.empty()) {
    GTEST_SKIP() << "chromium or zbarimg is not installed";
  }
  ASSERT_TRUE(press("pairIPhone").contains("ok"));
  const std::string shot = dir_ / "panel.png";
  // --screenshot makes Chromium write the picture and exit, so runProgram can wait for its end.
  // The profile lies in the temporary folder and goes away with it. The picture covers just the
  // 420 by 900 window, so the code has to fit in there.
  Ran ran = runProgram(
      Spawn{chromium,
            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + (dir_ / "chromium"), "--hide-scrollbars", "--window-size=420,900",
             "--screenshot=" + shot, "http://127.0.0.1:" + std::to_string(port_) + "/"},
            {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()}},
      {}, std::chrono::seconds(90));
  ASSERT_EQ(ran.status, 0) << ran.output;
  struct stat st {};
  ASSERT_EQ(::stat(shot.c_str(), &st), 0) << ran.output;
  // Only rules out an empty or stunted file; the decoding below is the real check.
  EXPECT_GT(st.st_size, 1000);
  Ran decoded = runProgram(Spawn{zbar, {"-q", "--raw", shot}});
  ASSERT_EQ(decoded.status, 0) << decoded.output;
  ASSERT_TRUE(press("copyCode").contains("ok"));
  // Copied after the picture was taken, so this also fails if the invite changed in between.
  EXPECT_EQ(decodedLink(decoded.output), text(drive({{"do", "pasteboard"}}), "text"));
}

// "Pair iPhone…" clicked in the page a real browser shows starts pairing in
// the model.
TEST_F(MacPanelTest, PairButtonClickedInChromiumStartsPairing) {
  const std::string chromium = findProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  // Declared in the test, so an ASSERT that leaves early still kills and reaps the browser.
  DevToolsBrowser browser;
  ASSERT_TRUE(browser.start(
      chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + (dir_ / "chromium"), "--remote-debugging-pipe",
                 "http://127.0.0.1:" + std::to_string(port_) + "/"}));
  std::optional<json::object> targets = browser.call({{"method", "Target.getTargets"}});
  ASSERT_TRUE(targets);
  std::string target;
  for (const auto& t : targets->at("result").at("targetInfos").as_array()) {
    if (t.at("type") == json::value("page")) target = std::string(t.at("targetId").as_string());
  }
  ASSERT_FALSE(target.empty()) << json::compact(*targets);
  // With "flatten", commands for the page go over the same pipe as the others and are told apart
  // by a sessionId at their top level.
  std::optional<json::object> attached =
      browser.call({{"method", "Target.attachToTarget"},
                    {"params", json::object{{"targetId", target}, {"flatten", true}}}});
  ASSERT_TRUE(attached);
  const json::value session = attached->at("result").at("sessionId");
  // Pairing must be off before the click, or the check at the end would prove nothing.
  EXPECT_EQ(drive({{"do", "state"}}).at("pairing"), json::value(false));
  // The page may still be loading (its first context goes away as the URL
  // loads): try again until the click ran in the panel page itself.
  bool clicked = false;
  for (int i = 0; i < 50 && !clicked; ++i) {
    // The script looks for the button every 100 ms, and awaitPromise holds the answer back until
    // it has clicked. If the page is replaced meanwhile, the answer is an error without "result",
    // and the loop tries again.
    std::optional<json::object> answer = browser.call(
        {{"sessionId", session},
         {"method", "Runtime.evaluate"},
         {"params", json::object{{"awaitPromise", true},
                                 {"expression",
                                  "new Promise(done => { const tryClick = () => { const b = "
                                  "document.querySelector('button[data-id=pairIPhone]'); if (b) { "
                                  "b.click(); done(true); } else setTimeout(tryClick, 100); }; "
                                  "tryClick(); })"}}}});
    ASSERT_TRUE(answer);
    clicked = answer->contains("result");
    if (!clicked) usleep(100'000);
  }
  ASSERT_TRUE(clicked);
  bool pairing = false;
  // The click returns before the page's request has reached the model, so the state is polled for
  // about five seconds.
  for (int i = 0; i < 100 && !pairing; ++i, usleep(50'000)) {
    pairing = drive({{"do", "state"}}).at("pairing") == json::value(true);
  }
  EXPECT_TRUE(pairing);
  // Asks the browser to close; the answer isn't needed, since the destructor kills and reaps it in
  // any case.
  browser.call({{"method", "Browser.close"}});
}

}  // namespace
}  // namespace qm::e2e
