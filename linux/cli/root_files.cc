/*
 * Puts files in place for sudo setup; installing and backing up both end in writeFile, so its
 * folder check and atomic replacement hold for them too.
 */
#include "linux/cli/root_files.h"

#include "linux/checker/checker_approvers.h"

namespace qm {

Status writeFile(FileSystem& fs, const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string dir = folderOf(path);
  // Missing folders are made first, so that the check sees the whole path as it will be used.
  if (Status s = fs.mkdirAll(dir, 0755); !s) return s;
  if (Status s = checkFolders(dir); !s) return Error::wrap("won't write " + path, s.error());
  return writeFileAtomically(fs, path, bytes, mode, TempName::random);
}

Status installFile(FileSystem& fs, const std::string& source, const std::string& destination,
                   mode_t mode) {
  auto bytes = fs.readFile(source);
  if (!bytes) return bytes.error();
  return writeFile(fs, destination, *bytes, mode);
}

Status backUp(FileSystem& fs, const std::string& path, std::string_view old) {
  const std::string backup = path + ".before-quillmoor";
  if (pathExists(backup)) return ok();
  return writeFile(fs, backup, old, 0644);
}

Status removeIfPresent(FileSystem& fs, const std::string& path) {
  Status s = fs.remove(path);
  // Only absence is forgiven; a folder with something in it still fails.
  if (!s && s.error().is(errNotExist)) return ok();
  return s;
}

}  // namespace qm
