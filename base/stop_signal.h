// A one-way signal that blocking waits poll beside their own descriptors, so
// that another thread can end them at once: a pipe whose read end becomes
// readable when the signal is raised and stays so.
#pragma once

#include "base/fd.h"

namespace qm {

// Safe for concurrent use; raise() may be called any number of times.
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise();
  // Readable once raise() has been called. Poll it; never read it.
  int fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace qm
