// The saved login password: sealed copies for the phones that sent a
// password key, and a plain keyring copy for as long as some phone cannot
// open its own. The operations are members of Agent (agent.h) and live in
// password.cc; this header names the sentences they answer with.
#pragma once

#include <string_view>

#include "linux/agent/agent.h"

namespace qm::passwordText {

// setPassword's answers, after the optional prefix.
inline constexpr std::string_view kUnverifiedPrefix =
    "Couldn't verify the password here; saved it anyway. ";
inline constexpr std::string_view kSealedOnly =
    "Saved, encrypted so that only your paired iPhone(s) can open it.";
inline constexpr std::string_view kSealedAndKeyring =
    "Saved, encrypted to your iPhone(s). A plain copy stays in your keyring until each of them "
    "has unlocked this computer once.";
inline constexpr std::string_view kKeyringOnly =
    "Saved in your keyring. Once you pair your iPhone, it's encrypted so that only that iPhone "
    "can open it.";

inline constexpr std::string_view kDroppedPlainCopy =
    "Removed the plain password from the keyring: every paired iPhone opens its own sealed copy";

}  // namespace qm::passwordText
