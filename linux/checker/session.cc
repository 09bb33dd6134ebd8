#include "linux/checker/session.h"

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"

namespace qm {

namespace {

// The audit session id of a process that has none.
constexpr std::string_view kNoAuditSession = "4294967295";

// PAM services of remote-login servers, as a session record names them.
constexpr std::string_view kRemoteServices[] = {"sshd", "dropbear", "xrdp-sesman", "xrdp",
                                                "mosh", "telnet",   "rlogin",      "rsh"};

bool validSessionId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The session id in a control group path of the form
// "/user.slice/user-<uid>.slice/session-<id>.scope", or "".
std::string sessionOfGroup(std::string_view path) {
  std::vector<std::string_view> parts = splitText(path, '/');
  if (parts.size() != 4 || !parts[0].empty() || parts[1] != "user.slice" ||
      !parts[2].starts_with("user-") || !parts[2].ends_with(".slice") ||
      !parts[3].starts_with("session-") || !parts[3].ends_with(".scope")) {
    return "";
  }
  std::string_view id = parts[3].substr(8, parts[3].size() - 8 - 6);
  return validSessionId(id) ? std::string(id) : "";
}

// The session id of `pid`'s control group, from the unified hierarchy
// ("0::<path>") or the session manager's own ("<n>:name=systemd:<path>").
std::string sessionOfProcessGroup(pid_t pid, const std::string& proc) {
  Result<std::string> text =
      readFileAtMost(proc + "/" + std::to_string(pid) + "/cgroup", kSessionRecordLimit);
  if (!text) return "";
  for (std::string_view line : splitText(*text, '\n')) {
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (!controllers.empty() && controllers != "name=systemd") continue;
    std::string id = sessionOfGroup(line.substr(second + 1));
    if (!id.empty()) return id;
  }
  return "";
}

std::string auditSessionOf(pid_t pid, const std::string& proc) {
  Result<std::string> text =
      readFileAtMost(proc + "/" + std::to_string(pid) + "/sessionid", kSessionRecordLimit);
  if (!text) return "";
  std::string_view id = trimSpace(*text);
  if (id == kNoAuditSession || !validSessionId(id)) return "";
  return std::string(id);
}

enum class RecordVerdict { kMissing, kLocal, kRemote };

// What the record of session `id` says; a record that exists but cannot be
// read or parsed counts as remote.
RecordVerdict sessionRecord(const std::string& id, const SessionSources& sources) {
  Result<std::string> text = readFileAtMost(sources.sessions + "/" + id, kSessionRecordLimit);
  if (!text) return text.error().is(errNotExist) ? RecordVerdict::kMissing : RecordVerdict::kRemote;
  auto record = parseSessionRecord(*text);
  if (!record || recordSaysRemote(*record)) return RecordVerdict::kRemote;
  // The session of a user's service manager runs whatever any of the user's
  // logins asks it to (systemd-run --user from SSH, say): it tells nothing
  // of where a request began.
  auto cls = record->find("CLASS");
  if (cls != record->end() && cls->second.starts_with("manager")) return RecordVerdict::kMissing;
  return RecordVerdict::kLocal;
}

}  // namespace

std::vector<std::string> loginSessionsOf(pid_t pid, const SessionSources& sources) {
  std::vector<std::string> ids;
  for (std::string id :
       {sessionOfProcessGroup(pid, sources.proc), auditSessionOf(pid, sources.proc)}) {
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

Result<std::map<std::string, std::string>> parseSessionRecord(std::string_view text) {
  std::map<std::string, std::string> record;
  for (std::string_view line : splitText(text, '\n')) {
    std::string_view trimmed = trimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Error::make("a session record line is not NAME=value");
    }
    record.insert_or_assign(std::string(trimmed.substr(0, eq)),
                            std::string(trimmed.substr(eq + 1)));
  }
  return record;
}

bool recordSaysRemote(const std::map<std::string, std::string>& record) {
  auto value = [&record](const char* name) -> std::string_view {
    auto it = record.find(name);
    return it == record.end() ? std::string_view() : std::string_view(it->second);
  };
  if (value("REMOTE") == "1" || !value("REMOTE_HOST").empty()) return true;
  std::string_view service = value("SERVICE");
  return std::find(std::begin(kRemoteServices), std::end(kRemoteServices), service) !=
         std::end(kRemoteServices);
}

bool inRemoteSession(pid_t pid, uid_t uid, const SessionSources& sources) {
  bool ownRecord = false;
  for (const std::string& id : loginSessionsOf(pid, sources)) {
    switch (sessionRecord(id, sources)) {
      case RecordVerdict::kRemote:
        return true;
      case RecordVerdict::kLocal:
        ownRecord = true;
        break;
      case RecordVerdict::kMissing:
        break;
    }
  }
  if (ownRecord) return false;

  // Outside any login session: from a remote session of the same user
  // (through the user's service manager, say) it would look just the same.
  Result<std::string> user =
      readFileAtMost(sources.users + "/" + std::to_string(uid), kSessionRecordLimit);
  if (!user) return !user.error().is(errNotExist);
  auto record = parseSessionRecord(*user);
  if (!record) return true;
  auto sessions = record->find("SESSIONS");
  if (sessions == record->end()) return false;
  for (std::string_view id : splitText(sessions->second, ' ')) {
    if (id.empty()) continue;
    if (!validSessionId(id)) return true;
    if (sessionRecord(std::string(id), sources) == RecordVerdict::kRemote) return true;
  }
  return false;
}

}  // namespace qm
