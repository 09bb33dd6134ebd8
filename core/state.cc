/*
 * Finds, locks, loads and saves the agent's JSON state. loadState reads the file and hands it to
 * State::fromJSON, or, when there is none, builds a fresh state and saves it; save goes the other
 * way through toJSON and an atomic write. At start the lock comes first, then removeLeftoverSave,
 * then loadState; nothing in loading or saving checks that the lock is held. Paths are worked out
 * from the environment on each call, so a change of the environment between calls moves the file.
 * Buffers holding the serialized state are wiped after use, because the agent secret is in them.
 */
#include "core/state.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/user.h"
#include "core/json.h"

#ifndef QM_DEFAULT_RELAY
#error "QM_DEFAULT_RELAY must name the relay written into a fresh state"
#endif

namespace qm {

// Compared with is(), so a caller can tell a held lock from a lock file that could not be opened.
const Error errStateLocked = Error::make("state is in use by another process");

namespace {

constexpr const char* kDirName = "quillmoor";
constexpr const char* kStateFile = "agent.json";
constexpr const char* kLockFile = "agent.lock";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Gives "" for an unset variable, so callers treat unset and empty alike. The std:: inside is
// needed, as the plain name would mean this function.
std::string getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

// Adds a slash only where one is missing: "/xdg/" and "quillmoor" give "/xdg/quillmoor". An empty
// directory gives the bare name and not a path from the root.
std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is kept back and stays zero, because gethostname may leave a cut-off name
  // unterminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Fields are written in the order they are assigned. Optional ones are left out at their default,
// which is what readDevice gives for a missing field, so a new field has to be added to both
// functions.
json::value deviceValue(const PairedDevice& d) {
  json::object o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["publicKey"] = json::bytesValue(d.publicKey);
  o["pairedAt"] = json::timeValue(d.pairedAt);
  if (d.lastUsedAt) o["lastUsedAt"] = json::timeValue(*d.lastUsedAt);
  if (!d.pushToken.empty()) o["pushToken"] = d.pushToken;
  if (!d.cardId.empty()) o["cardId"] = d.cardId;
  if (!d.passwordKey.empty()) o["passwordKey"] = json::bytesValue(d.passwordKey);
  if (d.openedSealed) o["openedSealed"] = true;
  return o;
}

// Checks types and encodings but not key lengths or curve points. A key of the wrong shape still
// loads, and validSignature then answers false for it.
Result<PairedDevice> readDevice(const json::value& v) {
  PairedDevice d;
  json::Reader r(v, "PairedDevice");
  r.text("id", d.id)
      .text("name", d.name)
      .bytes("publicKey", d.publicKey)
      .timeField("pairedAt", d.pairedAt)
      .optTime("lastUsedAt", d.lastUsedAt)
      .text("pushToken", d.pushToken)
      .text("cardId", d.cardId)
      .bytes("passwordKey", d.passwordKey)
      .boolean("openedSealed", d.openedSealed);
  if (!r.status()) return r.status().error();
  return d;
}

Result<SealedPassword> readSealed(const json::value& v) {
  SealedPassword p;
  json::Reader r(v, "SealedPassword");
  r.bytes("key", p.key).bytes("box", p.box);
  if (!r.status()) return r.status().error();
  return p;
}

// Exists only in memory until loadState has saved it. The machine name is empty if the host name
// cannot be read.
State freshState() {
  State s;
  s.machineId = randomUUID();
  s.machineName = hostName();
  s.agentSecret = randomToken(32);
  s.relay = QM_DEFAULT_RELAY;
  return s;
}

}  // namespace

std::string configDir() {
  // The override is the whole directory and is returned unchanged; only the two fallbacks get the
  // directory name appended.
  if (std::string dir = getenv(std::string(envPrefix) + "CONFIG_DIR"); !dir.empty()) return dir;
  if (std::string xdg = getenv("XDG_CONFIG_HOME"); !xdg.empty()) return joinPath(xdg, kDirName);
  return joinPath(joinPath(homeDir(), ".config"), kDirName);
}

std::string statePath() { return joinPath(configDir(), kStateFile); }

std::string State::relayURL() const {
  if (std::string relayEnv = getenv(std::string(envPrefix) + "RELAY"); !relayEnv.empty()) {
    return relayEnv;
  }
  return relay;
}

std::string State::toJSON() const {
  json::object o;
  o["machineId"] = machineId;
  o["machineName"] = machineName;
  o["agentSecret"] = agentSecret;
  o["relay"] = relay;
  // No devices is written as null and not as an empty list; fromJSON accepts both.
  if (devices.empty()) {
    o["devices"] = nullptr;
  } else {
    json::array list;
    for (const PairedDevice& d : devices) list.push_back(deviceValue(d));
    o["devices"] = std::move(list);
  }
  if (!sealedPasswords.empty()) {
    // std::map iterates in key order, which is the order written.
    json::object sealed;
    for (const auto& [id, p] : sealedPasswords) {
      json::object entry;
      entry["key"] = json::bytesValue(p.key);
      entry["box"] = json::bytesValue(p.box);
      sealed[id] = std::move(entry);
    }
    o["sealedPasswords"] = std::move(sealed);
  }
  if (approvalWait != 0) o["approvalWait"] = approvalWait;
  return json::indented(o);
}

Result<State> State::fromJSON(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  State s;
  json::Reader r(*v, "State");
  r.text("machineId", s.machineId)
      .text("machineName", s.machineName)
      .text("agentSecret", s.agentSecret)
      .text("relay", s.relay)
      .list("devices", s.devices, readDevice);
  // Read by hand because the keys are data and not fixed names. The first bad entry ends the loop,
  // and the status check at the end then fails the whole load, so no partly filled State gets out.
  if (const json::value* sealed = r.field("sealedPasswords")) {
    if (!sealed->is_object()) {
      r.wrongType("sealedPasswords", "object");
    } else {
      for (const auto& kv : sealed->get_object()) {
        auto p = readSealed(kv.value());
        if (!p) {
          r.fail("sealedPasswords", p.error());
          break;
        }
        s.sealedPasswords[std::string(kv.key())] = std::move(*p);
      }
    }
  }
  r.integer("approvalWait", s.approvalWait);
  if (!r.status()) return r.status().error();
  return s;
}

Status State::save() const { return save(RealFileSystem::instance()); }

Status State::save(FileSystem& fs) const {
  const std::string dir = configDir();
  if (Status s = fs.mkdirAll(dir, kDirMode); !s) return s;
  std::string text = toJSON();
  // The limit itself still fits: 4194304 bytes are written, one more is refused. loadState reads
  // with the same constant, so the two must change together.
  if (text.size() > kMaxStateFile) {
    secureClear(text);
    // Written anyway, the agent could not read it back at its next start.
    return Error::make("the state would take more than " + std::to_string(kMaxStateFile) +
                       " bytes; not saved");
  }
  // The result is held in a variable so that the text is wiped whether or not the write succeeded.
  Status saved =
      writeFileAtomically(fs, joinPath(dir, kStateFile), text, kFileMode, TempName::suffix);
  secureClear(text);  // it holds the agent secret
  return saved;
}

Result<UniqueFd> lockState() {
  const std::string dir = configDir();
  if (Status s = RealFileSystem::instance().mkdirAll(dir, kDirMode); !s) return s.error();
  const std::string path = joinPath(dir, kLockFile);
  // O_CLOEXEC keeps the descriptor, and with it the lock, from passing to programs the agent
  // starts. O_NOFOLLOW refuses a symbolic link in place of the lock file. The file staying behind
  // later means nothing, since the lock belongs to the open descriptor and not to the file's
  // existence.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!fd) return pathError("open", path, errno);
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0) {
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  // Never waited for: a second agent should fail at start, not hang.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errStateLocked;
  return fd;
}

Status removeLeftoverSave(FileSystem& fs) {
  // writeFileAtomically's temporary name for TempName::suffix.
  Status removed = fs.remove(statePath() + ".tmp");
  if (!removed && !removed.error().is(errNotExist)) return removed;
  return ok();
}

Result<State> loadState() { return loadState(RealFileSystem::instance()); }

Result<State> loadState(FileSystem& fs) {
  auto text = fs.readFileAtMost(statePath(), kMaxStateFile);
  if (!text) {
    // Only a file that is not there makes a new computer; anything else
    // would throw away the identity every phone was paired with.
    if (!text.error().is(errNotExist)) return text.error();
    State fresh = freshState();
    // Saved before it is returned, so no caller works with an identity that would be gone at the
    // next start.
    if (Status s = fresh.save(fs); !s) return s.error();
    return fresh;
  }
  auto state = State::fromJSON(*text);
  // Has to follow the parse, which reads from this buffer, and runs for a failed parse too.
  secureClear(*text);
  return state;
}

// 32 bytes give 43 characters and 0 bytes an empty string. Only the raw bytes are wiped here; the
// token is the caller's to clear.
std::string randomToken(size_t n) {
  Bytes b = randomBytes(n);
  std::string token = base64URLEncode(b);
  secureClear(b);
  return token;
}

std::string randomUUID() {
  Bytes b = randomBytes(16);
  // Byte 6 supplies hex digits 12 and 13, so the third group starts with 4: 0xFF becomes 0x4F.
  // Byte 8 starts the fourth group, and its two top bits become 10, which leaves 8, 9, A or B as
  // the first digit: 0xFF becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = hexEncode(b, /*upper=*/true);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

}  // namespace qm
