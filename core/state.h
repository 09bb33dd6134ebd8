// The agent's persisted state: agent.json in the configuration directory,
// guarded between processes by an exclusive lock on agent.lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"

namespace qm {

class FileSystem;

// One seal of the login password to one phone.
struct SealedPassword {
  Bytes key;  // the agent's ephemeral P-256 public key, 65 bytes
  Bytes box;  // 12-byte nonce, AES-GCM ciphertext, 16-byte tag
  friend bool operator==(const SealedPassword&, const SealedPassword&) = default;
};

// One paired phone.
struct PairedDevice {
  std::string id;
  std::string name;
  Bytes publicKey;  // P-256 signing key, 65-byte uncompressed point
  Time pairedAt;
  std::optional<Time> lastUsedAt;
  std::string pushToken;
  std::string cardId;
  Bytes passwordKey;  // P-256 key-agreement key, or empty
  bool openedSealed = false;

  // Verifies a signature (standard base64 of r||s) over `text` with this
  // device's stored key; an unparsable stored key gives false.
  bool validSignature(std::string_view text, std::string_view signature) const;
};

struct State {
  std::string machineId;
  std::string machineName;
  std::string agentSecret;
  std::string relay;
  std::vector<PairedDevice> devices;
  std::map<std::string, SealedPassword> sealedPasswords;
  int64_t approvalWait = 0;  // seconds; 0 means the default

  // The relay base URL in force: QUILLMOOR_RELAY when set and non-empty,
  // else `relay`. Never changes the stored value.
  std::string relayURL() const;
  // Writes agent.json atomically (temporary file 0600, fsync, rename, fsync
  // of the directory). A failure leaves the previous file in place.
  Status save() const;
  Status save(FileSystem& fs) const;

  std::string toJSON() const;  // indented by two spaces, no trailing newline
  static Result<State> fromJSON(std::string_view text);
};

// The error lockState returns when another process holds the lock.
extern const Error errStateLocked;

// The product word's environment prefix.
inline constexpr const char* envPrefix = "QUILLMOOR_";

// QUILLMOOR_CONFIG_DIR, else $XDG_CONFIG_HOME/quillmoor, else
// ~/.config/quillmoor; computed afresh on each call.
std::string configDir();
std::string statePath();

// Takes the exclusive, non-blocking lock on agent.lock, creating the
// directory (0700) and the file (0600) as needed. Keep the descriptor open
// for as long as the state is used.
Result<UniqueFd> lockState();

// Removes agent.json.tmp, the temporary a save killed part-way leaves
// behind (a missing one is fine). REQUIRES: the lock of lockState is held,
// since a running agent's save writes that file.
Status removeLeftoverSave(FileSystem& fs);

// The largest agent.json the agent reads or writes. Real states stay far
// below it (a paired phone takes about a kilobyte); a larger file is not
// one the agent wrote, and reading it whole would let it take the agent's
// memory.
inline constexpr size_t kMaxStateFile = 4 << 20;

// Reads agent.json; only a missing file gives a fresh state, which is saved
// at once (a failed save fails the load). Unreadable, oversized or
// unparsable files are errors and are left alone.
Result<State> loadState();
Result<State> loadState(FileSystem& fs);

// n bytes from the system's random source in base64url without padding.
// A failing random source ends the process.
std::string randomToken(size_t n);
// A version-4 UUID in upper-case hexadecimal, 8-4-4-4-12.
std::string randomUUID();

}  // namespace qm
