#include "base/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/stop_signal.h"

namespace qm {
namespace {

// A connection and the raw other end of it.
struct Pair {
  UnixConnection conn;
  UniqueFd peer;
};

Pair connected() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {UnixConnection(UniqueFd(sv[0])), UniqueFd(sv[1])};
}

void put(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(UnixConnectionTest, FramesValuesByTheirBrackets) {
  auto [conn, peer] = connected();
  conn.setDeadline(5s);
  // Brackets and quotes inside strings do not count; white space between
  // values is dropped; a list is a value too.
  put(peer.get(), " \n\t{\"a\":\"}\\\"{[\"}\r\n[1,{\"b\":[2]},\"]\"]{\"c\":\"\\\\\"}");
  peer.reset();
  for (const char* want : {R"({"a":"}\"{["})", R"([1,{"b":[2]},"]"])", R"({"c":"\\"})"}) {
    auto got = conn.readValue(100);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  auto end = conn.readValue(100);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(errEndOfStream)) << end.error().message();
}

TEST(UnixConnectionTest, RefusesWhatIsNotAValue) {
  struct Case {
    std::string sent;
    size_t limit;
    std::string err;  // empty: the value comes back
  };
  const std::string ten = R"({"k":"12"})";
  const Case cases[] = {
      {ten, 10, ""},
      {ten, 9, "message too long"},
      // White space before the value does not count against the limit.
      {std::string(50, ' ') + ten, 10, ""},
      // Without its end, a value over the limit is refused as soon as it is.
      {"{\"k\":\"" + std::string(100, 'x'), 50, "message too long"},
      {"nonsense", 100, "invalid JSON: expected an object or a list"},
      {"\"text\"", 100, "invalid JSON: expected an object or a list"},
      {"}", 100, "invalid JSON: expected an object or a list"},
      {"{\"cut\":", 100, "end of stream"},
      {"  \n", 100, "end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 20));
    auto [conn, peer] = connected();
    conn.setDeadline(5s);
    put(peer.get(), c.sent);
    peer.reset();
    auto got = conn.readValue(c.limit);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, ten);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(UnixConnectionTest, InterruptEndsABlockedReadAndLaterWrites) {
  auto [conn, peer] = connected();
  std::thread other([&c = conn] {
    std::this_thread::sleep_for(20ms);
    c.interrupt();
  });
  auto got = conn.readValue(100);
  other.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errStopped)) << got.error().message();
  Status written = conn.writeLine("{}");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(errStopped));
}

TEST(UnixConnectionTest, AStopDescriptorEndsOneRead) {
  auto [conn, peer] = connected();
  StopSignal stop;
  stop.raise();
  auto got = conn.readValue(100, stop.fd());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errStopped));
  // It stopped that read only: the connection goes on.
  put(peer.get(), "{}");
  conn.setDeadline(5s);
  auto next = conn.readValue(100);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "{}");
  EXPECT_TRUE(conn.writeLine("{\"ok\":true}"));
}

TEST(UnixConnectionTest, DeadlinesBoundReadsAndWrites) {
  auto [conn, peer] = connected();
  conn.setDeadline(50ms);
  auto got = conn.readValue(100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errTimedOut));
  // Nobody reads: the socket's buffer fills and the write runs out of time
  // instead of blocking.
  conn.setWriteDeadline(std::chrono::steady_clock::now() + 50ms);
  Status written = conn.writeLine(std::string(8 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(errTimedOut));
  // Without a deadline a read waits for the value.
  conn.clearDeadline();
  std::thread later([fd = peer.get()] {
    std::this_thread::sleep_for(60ms);
    put(fd, "[]");
  });
  auto value = conn.readValue(100);
  later.join();
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, "[]");
}

TEST(UnixConnectionTest, AMovedConnectionKeepsWhatItBuffered) {
  auto [conn, peer] = connected();
  conn.setDeadline(5s);
  put(peer.get(), "{\"n\":1}{\"n\":2}");
  ASSERT_EQ(*conn.readValue(100), "{\"n\":1}");
  UnixConnection moved(std::move(conn));
  auto second = moved.readValue(100);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "{\"n\":2}");
  auto uid = peerUid(moved.fd());
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
}

}  // namespace
}  // namespace qm
