// The registered computers, kept in one SQLite file so a restart keeps them.
// A computer registers itself with its first connection; only a salted
// SHA-256 of its secret is stored, never the secret.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;

namespace qm::relay {

enum class Admission {
  kRegistered,  // first connection of this machine id; the secret is now bound
  kAccepted,    // the secret matches the registered one
  kRejected,    // the machine id is registered with a different secret
};

class MachineStore {
 public:
  // Opens or creates the file (mode 0600) and its table.
  static Result<std::unique_ptr<MachineStore>> open(const std::string& path);
  ~MachineStore();
  MachineStore(const MachineStore&) = delete;
  MachineStore& operator=(const MachineStore&) = delete;

  // Registers `machineId` with `secret` when it is unknown, else compares
  // the secret with the registered one in constant time. Errors are store
  // failures only.
  Result<Admission> admit(std::string_view machineId, std::string_view secret);

 private:
  explicit MachineStore(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Machine ids are 1 to 100 characters of letters, digits, '-', '_' and '.'.
bool validMachineId(std::string_view id);

}  // namespace qm::relay
