// The control socket over real Unix-domain sockets: what the file system
// shows, and a client's round trip through the reader thread.
#include "Mac/Sim/sim_sockets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "Mac/App/control_socket.h"
#include "Mac/Sim/loops.h"
#include "base/unix_socket.h"

namespace qm::mac {
namespace {

using namespace std::chrono_literals;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(SimUnixSockets, ServesTheControlSocket) {
  char dir[] = "/tmp/qm-sock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string home = dir;
  const std::string path = controlSocketPath(home);
  const std::string folder = path.substr(0, path.rfind('/'));
  {
    VirtualLoop loop;
    SimUnixSockets sockets;
    {
      ControlSocket first(loop, sockets, path,
                          [](std::shared_ptr<Connection>) -> Task<void> { co_return; });
      ASSERT_TRUE(first.listen());
      EXPECT_EQ(modeOf(folder) & 0777, 0700u);
      EXPECT_TRUE(S_ISSOCK(modeOf(path)));
      EXPECT_EQ(modeOf(path) & 0777, 0600u);
    }
    // The file the first left behind is stale; the next listen replaces it.
    EXPECT_EQ(sockets.openDescriptors(), 0);
    {
      ControlSocket socket(loop, sockets, path, [](std::shared_ptr<Connection> c) -> Task<void> {
        std::optional<std::string> line = co_await c->lines().next();
        if (line) c->writeLine("{\"echo\":" + std::to_string(line->size()) + "}");
      });
      ASSERT_TRUE(socket.listen());

      auto client = UnixConnection::connect(path, 5s);
      ASSERT_TRUE(client) << client.error().message();
      client->setDeadline(10s);
      ASSERT_TRUE(client->writeLine("[1,2]"));
      // The loop is virtual; the socket's threads are real: poll both.
      std::optional<Result<std::string>> answer;
      std::thread reader([&] { answer = client->readValue(1024); });
      for (int i = 0; i < 1000 && !answer; ++i) {
        loop.runUntilIdle();
        std::this_thread::sleep_for(5ms);
      }
      reader.join();
      ASSERT_TRUE(answer && *answer);
      EXPECT_EQ(**answer, "{\"echo\":5}");
      // The handler is done: the connection is shut down and closed.
      for (int i = 0; i < 1000 && sockets.openDescriptors() > 1; ++i) {
        loop.runUntilIdle();
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(sockets.openDescriptors(), 1);  // the listener
    }
    EXPECT_EQ(sockets.openDescriptors(), 0);
  }
  ::unlink(path.c_str());
  ASSERT_EQ(::system(("rm -rf '" + home + "'").c_str()), 0);
}

}  // namespace
}  // namespace qm::mac
