// The Mac's list of paired phones as the user defaults keep it
// ("pairedDevices"): a JSON list of records with the keys id, name,
// publicKey (standard base64), pairedAt and lastUsedAt (seconds since
// 2001-01-01 00:00:00 UTC, with a fraction), pushToken and cardId; absent
// optional fields are left out. No other program reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace qm::mac {

// The Mac keeps of PairedDevice only id, name, publicKey, pairedAt,
// lastUsedAt, pushToken and cardId.
using MacDevice = PairedDevice;

// The encoded list, or absent when a field cannot be encoded (a time beyond
// the reach of a double, text that is not UTF-8).
std::optional<std::string> encodeDevices(const std::vector<MacDevice>& devices);
// The decoded list; absent when the data is not such a list.
std::optional<std::vector<MacDevice>> decodeDevices(std::string_view data);

// Seconds since 2001-01-01 00:00:00 UTC, and back.
double referenceSeconds(const Time& t);
Time fromReferenceSeconds(double seconds);

}  // namespace qm::mac
