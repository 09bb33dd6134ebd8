#include "relay/texts.h"

#include "core/protocol.h"

namespace qm::relay::text {

std::string ErrorBody(std::string_view message) { return ErrorResponse{std::string(message)}.ToJSON(); }

}  // namespace qm::relay::text
