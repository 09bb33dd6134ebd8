// The product's fixed names and version, read everywhere and never changed.
// The app core adds the settings of a deployment (its relay and website) to
// the same namespace in AppCore/brand.h; the environment prefix, envPrefix,
// lives with the state it configures (core/state.h).
#pragma once

#include <string_view>

#ifndef QM_VERSION
#error "QM_VERSION comes from the CMake project version"
#endif

namespace qm::Brand {

// The product name as people see it: in log lines, messages and the
// checker's output prefix.
inline constexpr std::string_view name = "Quillmoor";
// The lower-case product word used in installed paths and file names.
inline constexpr std::string_view id = "quillmoor";
// The scheme of pairing invite links: the same word.
inline constexpr std::string_view urlScheme = id;
// The installed agent program's name: in the help text, in usage errors and
// in the systemd user unit.
inline constexpr std::string_view programName = "quillmoor-agent";
// Printed by `version` and logged by `run`.
inline constexpr std::string_view version = QM_VERSION;

}  // namespace qm::Brand
