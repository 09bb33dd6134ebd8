// The program's fixed names and version, read everywhere and never changed.
// The environment prefix, envPrefix, lives with the state it configures
// (core/state.h).
#pragma once

#include <string_view>

namespace qm::brand {

// The installed program's name: in the help text, in usage errors and in the
// systemd user unit.
inline constexpr std::string_view programName = "quillmoor-agent";
// Shown to people in log lines, messages and the checker's output prefix.
inline constexpr std::string_view productName = "Quillmoor";
// Printed by `version` and logged by `run`.
inline constexpr std::string_view version = "1.0.3";

}  // namespace qm::brand
