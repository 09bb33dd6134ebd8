/*
 * Looks up facts about the user and the program in the environment, the password database and
 * /proc. A failed user lookup yields a substitute string, while executablePath returns an error.
 */
#include "base/user.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qm {

std::string homeDir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::string userNameOf(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats; from 16384
  // bytes, six doublings reach the 1 MiB cap.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr && found->pw_name != nullptr) return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string username() {
  std::string name = userNameOf(::geteuid());
  // The "uid " prefix marks userNameOf's fallback, so only then is $USER consulted.
  if (name.rfind("uid ", 0) != 0) return name;
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

Result<std::string> executablePath() {
  // The kernel's link already names the file itself, symbolic links resolved.
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink truncates silently, so a completely filled buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
    return Error::make("cannot find executable path");
  // readlink adds no terminating NUL, hence the explicit length.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace qm
