/*
 * Gives the sudo setup real files and real program runs, but scripts the administrator prompt and
 * Terminal. Each run is recorded before the program is looked at, so runs() lists the prompts too.
 * One mutex guards the records and the scripted answer, and readers get copies.
 */
#include "Mac/Sim/sim_sudo.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/process.h"

namespace qm::mac {

std::optional<std::string> SimSudoSystem::readFile(const std::string& path) {
  // A missing file, an unreadable one and one over kMaxFile all come back as nothing.
  Result<std::string> text = readFileAtMost(path, kMaxFile);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<Time> SimSudoSystem::modificationDate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

bool SimSudoSystem::isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

SudoSystem::Ran SimSudoSystem::run(const std::string& program, const std::vector<std::string>& args,
                                   Duration timeout) {
  {
    // The lock ends with this block, so a program that runs until its timeout does not hold up the
    // other methods.
    std::lock_guard lock(mu_);
    runs_.push_back(Run{program, args, timeout});
    if (program == SudoSetup::kOsascript) return administrator_;
  }
  RunOutput out = systemRunner().run(timeout, "", program, args);
  Ran ran;
  ran.out = out.output.str();
  ran.err = out.errors;
  if (!out.status) {
    // A program that ran and failed has a number here, which goes to exitStatus; without one, the
    // error's message goes to startError.
    std::optional<int> status = exitStatus(out.status.error());
    if (status) {
      ran.exitStatus = *status;
    } else {
      ran.startError = out.status.error().message();
    }
  }
  return ran;
}

Status SimSudoSystem::createPrivateFolder(const std::string& path) {
  // An existing folder is an error (EEXIST), so success means that this call made it.
  if (::mkdir(path.c_str(), 0700) != 0) return pathError("mkdir", path, errno);
  return ok();
}

Status SimSudoSystem::writeFile(const std::string& path, std::string_view text, int mode) {
  return writeFileAtomically(RealFileSystem::instance(), path, text, static_cast<mode_t>(mode),
                             TempName::random);
}

void SimSudoSystem::openInTerminal(const std::string& commandFile) {
  std::lock_guard lock(mu_);
  opened_.push_back(commandFile);
}

void SimSudoSystem::answerAdministrator(Ran answer) {
  std::lock_guard lock(mu_);
  administrator_ = std::move(answer);
}

std::vector<SimSudoSystem::Run> SimSudoSystem::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::vector<std::string> SimSudoSystem::openedInTerminal() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace qm::mac
