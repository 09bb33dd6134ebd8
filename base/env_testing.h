// Test helpers for code that reads the process environment or waits on
// other processes. For tests only.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm {

// Sets environment variables for the length of a test and puts the old
// values (or their absence) back when it goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Polls `cond` every 10 ms for up to 10 s, so that a failing test does not
// hang.
inline bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// What a shell command printed on standard output, and its wait status as
// pclose gives it (-1 when it could not be started).
struct ShellOutput {
  std::string output;
  int status = -1;
};
inline ShellOutput runShell(const std::string& command) {
  ShellOutput out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.output.append(buf, n);
  out.status = ::pclose(p);
  return out;
}

// Runs the table generator base/<generator> on the Unicode database in
// `data` and compares what it writes with the committed base/<table>: empty
// when they are the same, otherwise what differs, for the test to show.
// REQUIRES: QM_SOURCE_DIR names the source tree.
inline std::string generatedTableDifference(const std::string& generator, const std::string& table,
                                            const std::string& data) {
  const std::string dir = std::string(QM_SOURCE_DIR) + "/base";
  const std::string command =
      "/usr/bin/python3 '" + dir + "/" + generator + "' --data '" + data + "'";
  ShellOutput run = runShell(command);
  if (run.status != 0) return command + " failed";
  std::ifstream in(dir + "/" + table, std::ios::binary);
  std::stringstream committed;
  committed << in.rdbuf();
  if (run.output == committed.str()) return "";
  return table + " differs from what " + generator + " makes from " + data +
         "; regenerate it and review the change";
}

}  // namespace qm
