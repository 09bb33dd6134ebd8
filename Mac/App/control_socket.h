// The Mac app's control socket: a Unix-domain stream socket under the
// user's home folder through which the checker (run by PAM as root for
// sudo) hands over approvals and the sudo setup fetches the phones allowed
// to approve. One JSON record a line, one request per connection.
//
// Accepting runs on the platform's accept queue and each connection is
// read by a thread of its own, which hands complete lines to the main
// thread; decoding, answering and writing happen on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Mac/App/loop.h"
#include "Mac/App/platform.h"
#include "Mac/App/stream.h"
#include "base/error.h"

namespace qm::mac {

// <home>/Library/Application Support/quillmoor/agent.sock, the path the
// checker looks for on a Mac.
std::string controlSocketPath(std::string_view home);

// Splits incoming bytes into lines at "\n" (0x0A) only; a carriage return
// stays part of its line. Each line is decoded as UTF-8, every byte that
// is not part of a well-formed character becoming U+FFFD.
class LineSplitter {
 public:
  // More than this many bytes pending without a newline drops the
  // connection: a line is a short record.
  static constexpr size_t kMaxPending = 65536;

  // Appends `bytes` and gives the lines they complete, in order, without
  // their newline.
  std::vector<std::string> feed(std::string_view bytes);
  // More than kMaxPending bytes are pending: stop reading.
  bool overflowed() const { return pending_.size() > kMaxPending; }

 private:
  std::string pending_;
};

// One accepted client, as its handler sees it: the lines received, and a
// way to write lines back. Lives on the main thread.
class Connection {
 public:
  // Writes all of `bytes` to the client, stopping silently at a failure.
  using Writer = std::function<void(std::string_view bytes)>;

  Connection(asio::any_io_executor executor, Writer writer)
      : lines_(std::move(executor)), writer_(std::move(writer)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The lines received, in order; finished at the end of input.
  Stream<std::string>& lines() { return lines_; }
  // Writes one record's JSON and a newline.
  void writeLine(std::string_view json);

 private:
  Stream<std::string> lines_;
  Writer writer_;
};

class ControlSocket {
 public:
  static constexpr size_t kMaxPathBytes = 103;  // sockaddr_un's sun_path less its NUL
  static constexpr int kBacklog = 8;
  static constexpr size_t kReadSize = 4096;

  // Serves one connection; the connection is shut down once it returns.
  using Handler = std::function<Task<void>(std::shared_ptr<Connection>)>;

  // `loop` and `sockets` must outlive the socket.
  ControlSocket(MainLoop& loop, UnixSockets& sockets, std::string path, Handler handler);
  // Shuts down the connections still open, so that their readers end.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Makes the folder (0700), removes a stale file, and listens (0600).
  // Errors: the folder's; "file name too long" for a path over
  // kMaxPathBytes, refused before any socket is made; the system's for
  // the socket, bind, permissions or listen, the socket then closed.
  Status listen();
  const std::string& path() const { return path_; }

 private:
  struct Shared;
  static void accepted(const std::shared_ptr<Shared>& shared, int fd);

  std::string path_;
  std::shared_ptr<Shared> shared_;
  int listener_ = -1;
};

}  // namespace qm::mac
