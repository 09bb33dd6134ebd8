// The files that sudo setup leaves for root to trust (the checker, the
// module, the approvers file, PAM configuration), written so that nobody
// but root can have a hand in them: only in folders that nobody else can
// change, and atomically, so that sudo never reads half a file. Every write
// and removal goes through the injected file system, so that tests can fail
// any step.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace qm {

// Writes `bytes` to `path` with `mode` through writeFileAtomically (a
// temporary file with a random name beside it, renamed over it), after
// creating missing folders (0755) and checking with checkFolders that
// nobody but root or the effective user can change any folder above it:
// "won't write <path>: <why>" otherwise. On any failure the old file stays
// as it was and the temporary file is removed. A refusal for want of
// permission keeps errPermissionDenied attached.
Status writeFile(FileSystem& fs, const std::string& path, std::string_view bytes, mode_t mode);

// The whole of `source`, written to `destination` with writeFile.
Status installFile(FileSystem& fs, const std::string& source, const std::string& destination,
                   mode_t mode);

// Keeps `old` in "<path>.before-quillmoor" (0644) unless that file exists,
// so the backup always holds the file as it was before the first change.
Status backUp(FileSystem& fs, const std::string& path, std::string_view old);

// Removes a file or an empty folder; one that is not there is fine.
Status removeIfPresent(FileSystem& fs, const std::string& path);

}  // namespace qm
