/*
 * Runs the socket checks and the JSON conversation over real Unix sockets in a temporary folder
 * made for each test. connected() gives a test both ends of one connection; the test then writes
 * raw bytes into the server end and sees how receive() splits them into messages or which error it
 * returns. Everything runs on one thread except where a late write is wanted, so data is put into
 * the socket before it is read.
 */
#include "linux/checker/checker_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "linux/checker/checker_watch.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

UniqueFd listen(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr {};
  // The address starts zeroed and the copy stops one byte short of the array, so the path keeps
  // its terminating NUL.
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A connection to a fresh listener, and the server's end of it.
  std::pair<AgentConnection, UniqueFd> connected() {
    std::string path = dir_ + "/s" + std::to_string(n_++);
    UniqueFd listener = listen(path);
    // The connection completes while it waits in the listener's backlog, which is why the same
    // thread can connect first and accept afterwards.
    auto conn = AgentConnection::connect(path, 2s, geteuid());
    EXPECT_TRUE(conn) << conn.error().message();
    UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(*conn), std::move(server)};
  }

  // ASSERT_EQ returns from put() alone, so after a failed write the calling test carries on.
  static void put(int fd, std::string_view text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  std::string dir_;
  // Gives each connected() call a path of its own; bind fails on a path where an earlier socket
  // file still lies.
  int n_ = 0;
};

TEST_F(SocketTest, CheckSocket) {
  std::string sock = dir_ + "/agent.sock";
  UniqueFd listener = listen(sock);
  std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  // Points at the socket that passes on its own, so its refusal below can come only from its being
  // a link.
  std::string link = dir_ + "/link.sock";
  ASSERT_EQ(::symlink(sock.c_str(), link.c_str()), 0);

  EXPECT_TRUE(checkSocket(sock, geteuid()));
  struct Case {
    std::string path;
    uid_t uid;
    std::string want;
  };
  const Case cases[] = {
      {dir_ + "/missing.sock", geteuid(),
       "Quillmoor isn't running: lstat " + dir_ + "/missing.sock: No such file or directory"},
      {file, geteuid(), file + " isn't the user's Quillmoor socket"},
      {link, geteuid(), link + " isn't the user's Quillmoor socket"},
      {sock, geteuid() + 1, sock + " isn't the user's Quillmoor socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status s = checkSocket(c.path, c.uid);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
}

#if !defined(__APPLE__)
TEST_F(SocketTest, DefaultSocketFollowsTheAgent) {
  // With the user's runtime folder the agent listens there; without it, in
  // its configuration folder.
  EXPECT_EQ(defaultSocketPath(1234, "/home/ana", dir_), "/home/ana/.config/quillmoor/agent.sock");
  ASSERT_EQ(::mkdir((dir_ + "/1234").c_str(), 0700), 0);
  EXPECT_EQ(defaultSocketPath(1234, "/home/ana", dir_), dir_ + "/1234/quillmoor-agent.sock");
  // The expected path depends on the machine, since a real user 1234 may have a runtime folder
  // there.
  EXPECT_EQ(defaultSocketPath(1234, "/home/ana"), fs::is_directory("/run/user/1234")
                                                      ? "/run/user/1234/quillmoor-agent.sock"
                                                      : "/home/ana/.config/quillmoor/agent.sock");
}
#endif

TEST_F(SocketTest, ConnectFailures) {
  auto missing = AgentConnection::connect(dir_ + "/missing.sock", 2s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "connect " + dir_ + "/missing.sock: No such file or directory");

  // The process behind the socket must be the user's.
  std::string path = dir_ + "/other.sock";
  UniqueFd listener = listen(path);
  // This process serves the socket, so asking for its own uid plus one is sure to mismatch.
  auto other = AgentConnection::connect(path, 2s, geteuid() + 1);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("the socket is served by uid"), std::string::npos);

  // A Unix socket address has room for 108 bytes of path on Linux, so 200 characters can't fit.
  EXPECT_FALSE(AgentConnection::connect(std::string(200, 'a'), 2s));
}

TEST_F(SocketTest, ReadsValuesRegardlessOfLineBreaks) {
  auto [conn, server] = connected();
  auto far = std::chrono::steady_clock::now() + 5s;

  // Two values in one piece, then one split across writes, then one spread
  // over lines.
  put(server.get(), R"({"waiting":true,"expiresIn":30}{"decision":"deny"})"
                    "\n");
  put(server.get(), R"({"decision":"appr)");
  std::thread later([fd = server.get()] {
    std::this_thread::sleep_for(20ms);
    // Ends the value begun above, then adds a whole one with line breaks between its tokens and no
    // newline after it.
    put(fd, "ove\",\"deviceId\":\"D\"}\n  {\n\"error\":\n\"x\"}");
  });
  auto a = conn.receive(far);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->waiting);
  EXPECT_EQ(a->expiresIn, 30);
  auto b = conn.receive(far);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->decision, "deny");
  auto c = conn.receive(far);
  later.join();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->decision, "approve");
  EXPECT_EQ(c->deviceId, "D");
  auto d = conn.receive(far);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->error, "x");

  // What the checker writes is one line per value.
  ASSERT_TRUE(conn.send(R"({"accepted":true})", far));
  char buf[64] = {};
  // 17 characters of JSON and the newline make 18; the zeroed buffer supplies the terminator for
  // the comparison below.
  ASSERT_EQ(::read(server.get(), buf, sizeof buf), 18);
  EXPECT_STREQ(buf, "{\"accepted\":true}\n");
}

TEST_F(SocketTest, ReceiveErrors) {
  auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  {
    auto [conn, server] = connected();
    auto r = conn.receive(soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "timed out");
  }
  {
    auto [conn, server] = connected();
    StopSignal stop;
    // Raised before receive() starts, so the stop must be noticed from the descriptor's state; the
    // ten-second deadline keeps a time-out from being the cause.
    stop.raise();
    auto r = conn.receive(std::chrono::steady_clock::now() + 10s, stop.fd());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stopped");
  }
  {
    auto [conn, server] = connected();
    put(server.get(), R"({"waiting":tr)");
    server.reset();
    auto r = conn.receive(soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "end of stream");
  }
  {
    auto [conn, server] = connected();
    // The 10 characters of the opening and 65536 x's make 65546 bytes with no closing quote, 10
    // over the limit.
    put(server.get(), "{\"error\":\"" + std::string(kMaxCheckerMessage, 'x'));
    auto r = conn.receive(soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "message too long");
  }
  {
    auto [conn, server] = connected();
    put(server.get(), "{\"waiting\":\"yes\"}\n");
    EXPECT_FALSE(conn.receive(soon()));
    // A second connection keeps this case apart from whatever the failed read left on the first.
    auto [conn2, server2] = connected();
    put(server2.get(), "}\n");
    EXPECT_FALSE(conn2.receive(soon()));
  }
}

}  // namespace
}  // namespace qm
