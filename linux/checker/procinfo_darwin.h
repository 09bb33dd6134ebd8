// The macOS source of process information: the kern.procargs2 record, read
// by pure functions that build and test on every system, and the sysctl
// queries themselves, which exist only on macOS.
//
// A kern.procargs2 record is a native-order 32-bit argument count; the
// executable path and its NUL; NUL bytes up to the first multiple of 8
// (counted from the end of the count) greater than the path's length; the
// arguments, each ending in NUL; then NAME=value environment entries, each
// ending in NUL, up to the first empty one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "linux/checker/procinfo.h"

namespace qm {

// The argument list and environment in a kern.procargs2 record. Fewer than 4
// bytes, or fewer strings than the count: "short kern.procargs2"; a path
// without its NUL, padding past the end or padding that is not all NUL:
// "unexpected kern.procargs2".
Result<ProcessInfo> parseProcargs2(std::string_view record);

// The executable path in a kern.procargs2 record: the bytes after the count up
// to the first NUL, or all of them when there is none. Fewer than 4 bytes:
// "short kern.procargs2".
Result<std::string> executableInProcargs2(std::string_view record);

#if defined(__APPLE__)
// The kern.procargs2 record of `pid`.
Result<std::string> procargs2(pid_t pid);
#endif

}  // namespace qm
