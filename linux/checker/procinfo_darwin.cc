/*
 * Extracts the arguments, environment and executable path from a kern.procargs2 record, and on
 * macOS obtains that record from the kernel. There processInfo and executableOf fetch a record
 * through procargs2 and pass it to the matching parser, so calling both for one pid reads two
 * separate snapshots. parentOf takes another route and fills its answer from a kinfo_proc
 * structure.
 */
#include "linux/checker/procinfo_darwin.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/text.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>

#include <cerrno>
#endif

namespace qm {

namespace {

constexpr size_t kCountSize = 4;
// The arguments start at a multiple of this, counted from the end of the count.
constexpr size_t kAlign = 8;

Error tooShort() { return Error::make("short kern.procargs2"); }

}  // namespace

Result<ProcessInfo> parseProcargs2(std::string_view record) {
  if (record.size() < kCountSize) return tooShort();
  uint32_t count;
  std::memcpy(&count, record.data(), kCountSize);
  std::string_view body = record.substr(kCountSize);

  size_t pathEnd = body.find('\0');
  if (pathEnd == std::string_view::npos) return Error::make("unexpected kern.procargs2");
  // Rounds up past the path's NUL: a NUL at index 7 gives 8, while one at 8 or 13 gives 16. The
  // result is greater than pathEnd, so the loop below checks at least that NUL.
  size_t argsStart = (pathEnd / kAlign + 1) * kAlign;
  if (argsStart > body.size()) return Error::make("unexpected kern.procargs2");
  for (size_t i = pathEnd; i < argsStart; ++i) {
    if (body[i] != '\0') return Error::make("unexpected kern.procargs2");
  }

  std::vector<std::string_view> pieces = splitText(body.substr(argsStart), '\0');
  // Must come before the iterator is advanced by count, which comes from the record and can be as
  // large as 4294967295.
  if (pieces.size() < count) return tooShort();
  ProcessInfo info;
  auto envStart = pieces.begin() + static_cast<ptrdiff_t>(count);
  info.args.assign(pieces.begin(), envStart);
  info.env = parseEnvironment(std::vector<std::string_view>(envStart, pieces.end()));
  return info;
}

Result<std::string> executableInProcargs2(std::string_view record) {
  if (record.size() < kCountSize) return tooShort();
  std::string_view body = record.substr(kCountSize);
  // Without a NUL, find gives npos and substr then takes the whole body.
  return std::string(body.substr(0, body.find('\0')));
}

#if defined(__APPLE__)

namespace {

Error SysctlError(const char* name, int err) {
  return Error::make(std::string("sysctl ") + name + ": " + std::strerror(err));
}

}  // namespace

Result<std::string> procargs2(pid_t pid) {
  int argmax = 0;
  size_t size = sizeof argmax;
  int argmaxMib[2] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(argmaxMib, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) {
    return SysctlError("kern.argmax", errno);
  }
  std::string record(static_cast<size_t>(argmax), '\0');
  size = record.size();
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  if (::sysctl(mib, 3, record.data(), &size, nullptr, 0) != 0) {
    return SysctlError("kern.procargs2", errno);
  }
  // sysctl has set size to the bytes it wrote. Zeros left over from the larger buffer would
  // otherwise split into empty strings and hide a record with too few arguments.
  record.resize(size);
  return record;
}

Result<ProcessInfo> processInfo(pid_t pid) {
  Result<std::string> record = procargs2(pid);
  if (!record) return record.error();
  return parseProcargs2(*record);
}

Result<std::string> executableOf(pid_t pid) {
  Result<std::string> record = procargs2(pid);
  if (!record) return record.error();
  return executableInProcargs2(*record);
}

Result<ParentInfo> parentOf(pid_t pid) {
  struct kinfo_proc kp;
  std::memset(&kp, 0, sizeof kp);
  size_t size = sizeof kp;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  if (::sysctl(mib, 4, &kp, &size, nullptr, 0) != 0) return SysctlError("kern.proc.pid", errno);
  // A pid with no process gives an empty answer rather than an error.
  if (size == 0) return SysctlError("kern.proc.pid", ESRCH);
  ParentInfo info;
  // The length is bounded by the array's size, in case the name has no NUL.
  info.command.assign(kp.kp_proc.p_comm, ::strnlen(kp.kp_proc.p_comm, sizeof kp.kp_proc.p_comm));
  info.ppid = kp.kp_eproc.e_ppid;
  // A process without a controlling terminal has the device "no device".
  info.hasTerminal = kp.kp_eproc.e_tdev != static_cast<dev_t>(-1);
  return info;
}

std::function<Result<ProcessInfo>(pid_t)> requesterInfo = processInfo;

#endif  // __APPLE__

}  // namespace qm
