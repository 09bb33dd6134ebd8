/*
 * Builds the JSON error body around a given text.
 */
#include "relay/texts.h"

#include "core/protocol.h"

namespace qm::relay::text {

std::string errorBody(std::string_view message) {
  return ErrorResponse{std::string(message)}.toJSON();
}

}  // namespace qm::relay::text
