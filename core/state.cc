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

const Error errStateLocked = Error::New("state is in use by another process");

namespace {

constexpr const char* kDirName = "quillmoor";
constexpr const char* kStateFile = "agent.json";
constexpr const char* kLockFile = "agent.lock";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

json::value DeviceValue(const PairedDevice& d) {
  json::object o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["publicKey"] = json::BytesValue(d.publicKey);
  o["pairedAt"] = json::TimeValue(d.pairedAt);
  if (d.lastUsedAt) o["lastUsedAt"] = json::TimeValue(*d.lastUsedAt);
  if (!d.pushToken.empty()) o["pushToken"] = d.pushToken;
  if (!d.cardId.empty()) o["cardId"] = d.cardId;
  if (!d.passwordKey.empty()) o["passwordKey"] = json::BytesValue(d.passwordKey);
  if (d.openedSealed) o["openedSealed"] = true;
  return o;
}

Result<PairedDevice> ReadDevice(const json::value& v) {
  PairedDevice d;
  json::Reader r(v, "PairedDevice");
  r.Text("id", d.id)
      .Text("name", d.name)
      .Bytes("publicKey", d.publicKey)
      .TimeField("pairedAt", d.pairedAt)
      .OptTime("lastUsedAt", d.lastUsedAt)
      .Text("pushToken", d.pushToken)
      .Text("cardId", d.cardId)
      .Bytes("passwordKey", d.passwordKey)
      .Bool("openedSealed", d.openedSealed);
  if (!r.status()) return r.status().error();
  return d;
}

Result<SealedPassword> ReadSealed(const json::value& v) {
  SealedPassword p;
  json::Reader r(v, "SealedPassword");
  r.Bytes("key", p.key).Bytes("box", p.box);
  if (!r.status()) return r.status().error();
  return p;
}

// Writes `text` to a new `path` and makes it durable before anyone may rename
// it into place. On failure the descriptor is closed and `path` may hold
// part of `text`.
Status WriteDurably(FileSystem& fs, const std::string& path, std::string_view text) {
  auto fd = fs.OpenForWrite(path, kFileMode);
  if (!fd) return fd.error();
  if (Status s = fs.Write(fd->get(), text); !s) return Error::Wrap("writing " + path, s.error());
  if (Status s = fs.Sync(fd->get()); !s) return Error::Wrap("writing " + path, s.error());
  if (Status s = fs.Close(std::move(*fd)); !s) return Error::Wrap("writing " + path, s.error());
  return Ok();
}

State FreshState() {
  State s;
  s.machineId = randomUUID();
  s.machineName = HostName();
  s.agentSecret = randomToken(32);
  s.relay = QM_DEFAULT_RELAY;
  return s;
}

}  // namespace

std::string configDir() {
  if (std::string dir = Getenv(std::string(envPrefix) + "CONFIG_DIR"); !dir.empty()) return dir;
  if (std::string xdg = Getenv("XDG_CONFIG_HOME"); !xdg.empty()) return JoinPath(xdg, kDirName);
  return JoinPath(JoinPath(homeDir(), ".config"), kDirName);
}

std::string statePath() { return JoinPath(configDir(), kStateFile); }

std::string State::relayURL() const {
  if (std::string relayEnv = Getenv(std::string(envPrefix) + "RELAY"); !relayEnv.empty()) {
    return relayEnv;
  }
  return relay;
}

std::string State::ToJSON() const {
  json::object o;
  o["machineId"] = machineId;
  o["machineName"] = machineName;
  o["agentSecret"] = agentSecret;
  o["relay"] = relay;
  if (devices.empty()) {
    o["devices"] = nullptr;
  } else {
    json::array list;
    for (const PairedDevice& d : devices) list.push_back(DeviceValue(d));
    o["devices"] = std::move(list);
  }
  if (!sealedPasswords.empty()) {
    // std::map iterates in key order, which is the order written.
    json::object sealed;
    for (const auto& [id, p] : sealedPasswords) {
      json::object entry;
      entry["key"] = json::BytesValue(p.key);
      entry["box"] = json::BytesValue(p.box);
      sealed[id] = std::move(entry);
    }
    o["sealedPasswords"] = std::move(sealed);
  }
  if (approvalWait != 0) o["approvalWait"] = approvalWait;
  return json::Indented(o);
}

Result<State> State::FromJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  State s;
  json::Reader r(*v, "State");
  r.Text("machineId", s.machineId)
      .Text("machineName", s.machineName)
      .Text("agentSecret", s.agentSecret)
      .Text("relay", s.relay)
      .List("devices", s.devices, ReadDevice);
  if (const json::value* sealed = r.Field("sealedPasswords")) {
    if (!sealed->is_object()) {
      r.WrongType("sealedPasswords", "object");
    } else {
      for (const auto& kv : sealed->get_object()) {
        auto p = ReadSealed(kv.value());
        if (!p) {
          r.Fail("sealedPasswords", p.error());
          break;
        }
        s.sealedPasswords[std::string(kv.key())] = std::move(*p);
      }
    }
  }
  r.Int("approvalWait", s.approvalWait);
  if (!r.status()) return r.status().error();
  return s;
}

Status State::save() const { return save(RealFileSystem::Instance()); }

Status State::save(FileSystem& fs) const {
  const std::string dir = configDir();
  if (Status s = fs.MkdirAll(dir, kDirMode); !s) return s;
  const std::string path = JoinPath(dir, kStateFile);
  const std::string tmp = path + ".tmp";

  std::string text = ToJSON();
  Status written = WriteDurably(fs, tmp, text);
  SecureClear(text);  // it holds the agent secret
  if (!written) return written;

  if (Status s = fs.Rename(tmp, path); !s) return s;
  // Without this the rename may not survive a crash; the new content is
  // already durable in the file itself, so a failure here is not worth
  // failing the save over.
  (void)fs.SyncDir(dir);
  return Ok();
}

Result<UniqueFd> lockState() {
  const std::string dir = configDir();
  if (Status s = RealFileSystem::Instance().MkdirAll(dir, kDirMode); !s) return s.error();
  const std::string path = JoinPath(dir, kLockFile);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!fd) return PathError("open", path, errno);
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0) {
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  // Never waited for: a second agent should fail at start, not hang.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errStateLocked;
  return fd;
}

Result<State> loadState() { return loadState(RealFileSystem::Instance()); }

Result<State> loadState(FileSystem& fs) {
  auto text = fs.ReadFile(statePath());
  if (!text) {
    // Only a file that is not there makes a new computer; anything else
    // would throw away the identity every phone was paired with.
    if (!text.error().Is(errNotExist)) return text.error();
    State fresh = FreshState();
    if (Status s = fresh.save(fs); !s) return s.error();
    return fresh;
  }
  auto state = State::FromJSON(*text);
  SecureClear(*text);
  return state;
}

std::string randomToken(size_t n) {
  Bytes b = RandomBytes(n);
  std::string token = Base64URLEncode(b);
  SecureClear(b);
  return token;
}

std::string randomUUID() {
  Bytes b = RandomBytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = HexEncode(b, /*upper=*/true);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

}  // namespace qm
