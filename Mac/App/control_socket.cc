#include "Mac/App/control_socket.h"

#include <cerrno>
#include <utility>

#include "AppCore/brand.h"
#include "base/unicode.h"

namespace qm::mac {

namespace {

std::string decodeLine(std::string_view bytes) {
  if (unicode::validUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    unicode::Decoded d = unicode::decodeRune(bytes, i);
    unicode::appendRune(out, d.rune);
    i += d.width;
  }
  return out;
}

// An accepted descriptor, closed when the last of its users lets go: the
// reader thread and the connection's handler each hold it, so it stays open
// while either may still use it and its number cannot pass to another
// connection in the meantime.
struct Descriptor {
  Descriptor(UnixSockets& s, int f) : sockets(s), fd(f) {}
  ~Descriptor() { sockets.close(fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  UnixSockets& sockets;
  const int fd;
};

// Runs the handler, then shuts the socket down, which ends the reader too;
// the descriptor closes once both have let go of it.
Task<void> serve(ControlSocket::Handler handler, std::shared_ptr<Connection> connection,
                 std::shared_ptr<Descriptor> descriptor) {
  co_await handler(std::move(connection));
  descriptor->sockets.shutdownBoth(descriptor->fd);
}

}  // namespace

std::string controlSocketPath(std::string_view home) {
  std::string path(home);
  if (path.empty() || path.back() != '/') path += '/';
  return path + "Library/Application Support/" + std::string(Brand::id) + "/agent.sock";
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(decodeLine(std::string_view(pending_).substr(start, nl - start)));
  }
  pending_.erase(0, start);
  return lines;
}

void Connection::writeLine(std::string_view json) {
  std::string line(json);
  line += '\n';
  writer_(line);
}

struct ControlSocket::Shared {
  Shared(MainLoop& l, UnixSockets& s, Handler h) : loop(l), sockets(s), handler(std::move(h)) {}
  MainLoop& loop;
  UnixSockets& sockets;
  const Handler handler;
  std::mutex mu;
  bool closed = false;                          // guarded by mu
  std::vector<std::weak_ptr<Descriptor>> open;  // guarded by mu
};

ControlSocket::ControlSocket(MainLoop& loop, UnixSockets& sockets, std::string path,
                             Handler handler)
    : path_(std::move(path)),
      shared_(std::make_shared<Shared>(loop, sockets, std::move(handler))) {}

ControlSocket::~ControlSocket() {
  std::vector<std::shared_ptr<Descriptor>> open;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->closed = true;
    for (const auto& weak : shared_->open) {
      if (auto d = weak.lock()) open.push_back(std::move(d));
    }
    shared_->open.clear();
  }
  for (const auto& d : open) d->sockets.shutdownBoth(d->fd);
  if (listener_ >= 0) {
    // Stopped before it closes: its number may be reused by the next socket.
    shared_->sockets.stopAccepting(listener_);
    shared_->sockets.close(listener_);
  }
}

Status ControlSocket::listen() {
  UnixSockets& s = shared_->sockets;
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status made = s.createDirectories(path_.substr(0, slash)); !made) return made;
  }
  s.removeFile(path_);
  // Checked before the socket is made, so that a refusal leaves nothing
  // open behind it.
  if (path_.size() > kMaxPathBytes) return Error::make("file name too long");
  int fd = s.openSocket();
  if (fd < 0) return Error::make(s.describe(-fd));
  if (int err = s.bindAndListen(fd, path_, kBacklog); err != 0) {
    s.close(fd);
    return Error::make(s.describe(err > 0 ? err : EIO));
  }
  listener_ = fd;
  s.acceptEach(fd, [shared = shared_](int accepted) { ControlSocket::accepted(shared, accepted); });
  return ok();
}

void ControlSocket::accepted(const std::shared_ptr<Shared>& shared, int fd) {
  auto descriptor = std::make_shared<Descriptor>(shared->sockets, fd);
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    if (shared->closed) return;  // the descriptor closes here
    std::erase_if(shared->open, [](const auto& weak) { return weak.expired(); });
    shared->open.push_back(descriptor);
  }
  asio::any_io_executor main = shared->loop.executor();
  auto connection = std::make_shared<Connection>(main, [descriptor](std::string_view bytes) {
    while (!bytes.empty()) {
      long n = descriptor->sockets.write(descriptor->fd, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  });

  shared->sockets.startThread([descriptor, connection, main]() mutable {
    LineSplitter splitter;
    char buffer[kReadSize];
    for (;;) {
      long n = descriptor->sockets.read(descriptor->fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (std::string& line : splitter.feed(std::string_view(buffer, static_cast<size_t>(n)))) {
        asio::post(main, [connection, line = std::move(line)]() mutable {
          connection->lines().post(std::move(line));
        });
      }
      if (splitter.overflowed()) {
        descriptor->sockets.shutdownBoth(descriptor->fd);
        break;
      }
    }
    // The connection is released on the main thread, where it lives.
    asio::post(main, [connection = std::move(connection)] { connection->lines().finish(); });
    descriptor.reset();
  });

  asio::post(main, [shared, connection = std::move(connection),
                    descriptor = std::move(descriptor)]() mutable {
    spawn(shared->loop, serve(shared->handler, std::move(connection), std::move(descriptor)));
  });
}

}  // namespace qm::mac
