// The edits enable-sudo and disable-sudo make to PAM configuration text: our
// line and its marker comment in, and every line of ours (including stale
// ones for an older module) out. Plain text in, text out; the files are
// read and written by the setup itself.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The comment written right before the PAM line.
inline constexpr std::string_view kPAMMarker =
    "# Quillmoor: approve with Face ID on your iPhone first (undo: quillmoor-agent disable-sudo)";
// How a PAM file that enable-sudo created (rather than edited) begins;
// disable-sudo deletes such a file whole.
inline constexpr std::string_view kCreatedPAMPrefix = "# Quillmoor created this file from ";
// The installed checker, the module and the approvers file where sudo looks
// for them; removePAMLines recognises lines by the first two.
inline constexpr std::string_view kInstalledChecker =
    "/usr/local/libexec/quillmoor/quillmoor-agent";
inline constexpr std::string_view kMacModulePath = "/usr/local/lib/pam/pam_quillmoor.so.2";
inline constexpr std::string_view kModuleName = "pam_quillmoor.so.2";
// The line macOS gets in /etc/pam.d/sudo_local.
inline constexpr std::string_view kMacPAMLine =
    "auth       sufficient     /usr/local/lib/pam/pam_quillmoor.so.2 "
    "/usr/local/libexec/quillmoor/quillmoor-agent";
// What a missing /etc/pam.d/sudo_local is taken to hold.
inline constexpr std::string_view kDefaultSudoLocal =
    "# sudo_local: local config file which survives system update and is included for sudo\n";

// True when some line of `text`, its whitespace-separated fields joined by
// single spaces, equals `line` normalised the same way.
bool hasPAMLine(std::string_view text, std::string_view line);

// `text` without the marker comment and without every line that names the
// installed checker or any pam_quillmoor.so module (so stale lines for an
// older module path go too). Lines are split and joined at "\n".
std::string removePAMLines(std::string_view text);

// removePAMLines of `text`, then the marker and `line` right before the
// first auth line ("auth", "-auth", or "@include" of a stack whose name
// contains "auth"), else after the leading comment lines; the result ends
// with a newline.
std::string addPAMLine(std::string_view text, std::string_view line);

// The lines of `text` whose trimmed text does not begin with "#", joined
// with "\n".
std::string stripComments(std::string_view text);

// Whether nothing but white space is left in `text` once its comment lines
// are gone: a PAM file of ours that would hold nothing more is deleted
// rather than kept.
bool onlyComments(std::string_view text);

}  // namespace qm
