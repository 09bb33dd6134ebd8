/*
 * Installs the agent as a systemd user service. The unit's text is built around the program's path
 * and written below the home directory; systemctl then reloads the units and enables and starts
 * this one. A step runs only if the one before it succeeded, and a failing systemctl call leaves
 * the written unit in place.
 */
#include "linux/cli/install_service.h"

#include <iostream>

#include "base/brand.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/user.h"

namespace qm {

namespace {

constexpr const char* kUnitName = "quillmoor-agent.service";

// An empty `dir` gives `name` alone, so an unknown home leads to the relative ".config/..." and
// not to "/.config/..." at the root.
std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// A plain rewrite: the unit is not secret and systemd reads it only on
// daemon-reload, which comes after the write.
Status writeUnit(const std::string& path, const std::string& text) {
  FileSystem& fs = RealFileSystem::instance();
  auto fd = fs.openForWrite(path, 0644);
  if (!fd) return fd.error();
  if (Status s = fs.write(fd->get(), text); !s) return s;
  // Returning close's status lets an error that shows up only at close fail the install.
  return fs.close(std::move(*fd));
}

// Runs systemctl; on failure says what systemd was asked to do (`what`),
// the call and its answer, and the way out when no user manager runs.
Status systemctl(ProcessRunner& runner, const std::vector<std::string>& args, std::string_view what,
                 const std::string& unitPath) {
  RunOutput r = runner.run(std::chrono::minutes(1), "", "systemctl", args);
  if (r.status) return ok();
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  std::string output = r.output.str();
  if (!output.empty() && !r.errors.empty()) output += '\n';
  output += r.errors;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  // The bare cause ("exit status 1") is preferred because the status's message can already hold
  // the output, as in the tests' fake, and the output is appended below.
  std::string cause = r.cause ? r.cause->message() : r.status.error().message();
  if (!output.empty()) cause += ": " + output;
  return Error::make("systemd couldn't " + std::string(what) + " (`systemctl " + joined +
                     "`: " + escapeInline(cause) +
                     "). Without a systemd user session (over SSH, in a container), start `" +
                     std::string(Brand::programName) +
                     " run` with your desktop session instead; the unit stays in " + unitPath);
}

}  // namespace

// WantedBy is what `enable` uses to tie the unit to the graphical session; PartOf stops the agent
// when that target stops. Restart=always starts it again 5 seconds after it exits, even with
// status 0.
std::string serviceUnit(const std::string& programPath) {
  return std::string("[Unit]\nDescription=") + std::string(Brand::name) +
         " agent (unlock with Face ID on your iPhone)\n"
         "After=graphical-session.target\nPartOf=graphical-session.target\n\n"
         "[Service]\nExecStart=" +
         programPath +
         " run\nRestart=always\nRestartSec=5\n\n"
         "[Install]\nWantedBy=graphical-session.target\n";
}

std::string serviceUnitPath(const std::string& home) {
  return join(join(join(join(home, ".config"), "systemd"), "user"), kUnitName);
}

Status installService(ProcessRunner& runner, const std::string& home,
                      const std::string& programPath, std::ostream& out) {
  const std::string path = serviceUnitPath(home);
  // serviceUnitPath puts a slash before the unit's name even for an empty home, so rfind finds
  // one.
  const std::string dir = path.substr(0, path.rfind('/'));
  if (Status s = RealFileSystem::instance().mkdirAll(dir, 0755); !s) return s;
  if (Status s = writeUnit(path, serviceUnit(programPath)); !s) return s;
  // The reload must come before `enable --now`, or systemd could start the service from an older
  // text it has in memory.
  if (Status s = systemctl(runner, {"--user", "daemon-reload"}, "load the unit", path); !s) {
    return s;
  }
  if (Status s = systemctl(runner, {"--user", "enable", "--now", kUnitName},
                           "start the agent's service", path);
      !s) {
    return s;
  }
  out << "Installed and started. Logs: journalctl --user -u quillmoor-agent -f\n";
  return ok();
}

Status cmdInstallService() {
  auto program = executablePath();
  if (!program) return program.error();
  return installService(systemRunner(), homeDir(), *program, std::cout);
}

}  // namespace qm
