#include "base/stop_signal.h"

#include <fcntl.h>

#include <cerrno>

#include "base/error.h"

namespace qm {

StopSignal::StopSignal() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fatal("pipe2 for a stop signal failed");
#else
  if (::pipe(fds) != 0) fatal("pipe for a stop signal failed");
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#endif
  read_.reset(fds[0]);
  write_.reset(fds[1]);
}

void StopSignal::raise() {
  // One byte is enough and stays unread; a full pipe means it is raised
  // already.
  char b = 1;
  while (::write(write_.get(), &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace qm
