// A connection over a Unix-domain stream socket that carries JSON values,
// one after another, each written as one line: the client's connect with a
// time-out and a check of who serves the socket, reads and writes bounded by
// deadlines and a size limit, and an interrupt that another thread can use.
//
// Plain POSIX, with no networking library: the root-run checker uses it as
// well as the agent and the command line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"

namespace qm {

// The stream ended, before a value began or in the middle of one.
extern const Error errEndOfStream;
// interrupt() was called, or the stop descriptor given to a read became
// readable.
extern const Error errStopped;

// The user the process at the other end of a connected Unix socket runs as.
Result<uid_t> peerUid(int fd);

// One connection. Values are read without regard to line breaks: a value
// starts at the first byte that is not white space and must be a JSON
// object or list; it ends where its outermost bracket closes, and whatever
// follows stays buffered for the next read. Only the framing is checked
// here; the caller parses the text.
//
// One thread may read while another writes; deadlines and interrupt() may
// be set from any thread.
class UnixConnection {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Connects to the socket at `path`, giving up after `timeout` (a socket
  // whose queue is full is tried again until then). With `servedBy`, the
  // process serving the socket must run as that user. Errors: "connect
  // <path>: <reason>", with errNotExist attached for a missing socket and
  // errTimedOut after the time-out; "the socket is served by uid <n>, not
  // uid <m>".
  static Result<UnixConnection> connect(const std::string& path, Duration timeout,
                                        std::optional<uid_t> servedBy = std::nullopt);

  // Takes over a connected socket, such as one a server accepted; it is made
  // non-blocking.
  explicit UnixConnection(UniqueFd fd);
  UnixConnection(UnixConnection&&) noexcept;
  UnixConnection& operator=(UnixConnection&&) noexcept;
  // Clears what the buffer still holds (a value may carry a password).
  ~UnixConnection();

  int fd() const { return fd_.get(); }

  // Reads and writes after `limit` from now fail with errTimedOut.
  void setDeadline(Duration limit);
  void setReadDeadline(SteadyTime deadline);
  void setWriteDeadline(SteadyTime deadline);
  // No deadline for either direction.
  void clearDeadline();

  // The text of the next JSON value, at most `limit` bytes. Errors:
  // errEndOfStream; "invalid JSON: ..." when the next value does not begin
  // with "{" or "["; "message too long" for a value over `limit`;
  // errTimedOut; errStopped, also once `stopFd` (when not -1) becomes
  // readable; a read error. After an error other than errTimedOut the
  // stream is out of step and the connection should be closed. The bytes
  // taken are cleared from the buffer.
  Result<std::string> readValue(size_t limit, int stopFd = -1);
  // Writes `text` and a line feed, all of it before the write deadline.
  // SIGPIPE is never raised, whatever the peer has done.
  Status writeLine(std::string_view text);

  // Makes every blocked and later read or write fail at once with
  // errStopped.
  void interrupt();

 private:
  enum class Direction { read, write };
  struct Shared;
  // Where a value being read stands in the buffer.
  struct Scan {
    size_t start = 0;  // the value's first byte; valid once `begun`
    size_t next = 0;   // the first byte not yet scanned
    bool begun = false;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
  };

  // Waits until the socket is ready for `direction`.
  Status await(Direction direction, int stopFd);
  // Scans the buffer on from scan_; the length of the value once it is
  // complete, 0 while it is not, or an error for what cannot begin a value.
  Result<size_t> scanValue();
  // Empties the buffer, clearing it.
  void dropBuffer();

  UniqueFd fd_;
  std::unique_ptr<Shared> shared_;
  std::string buffer_;  // bytes read but not yet taken; reader only
  Scan scan_;           // reader only
};

}  // namespace qm
