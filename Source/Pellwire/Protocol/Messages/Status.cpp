/*
 * Turns a status record into its JSON object and its compact text; errorCode is kept in the struct
 * but left out of both.
 */
#include "Pellwire/Protocol/Messages/Status.h"

#include "Pellwire/Protocol/Constants.h"

namespace lumo::pellwire {

Status::Status(std::uint32_t code, std::string_view status, std::uint32_t errorCode)
    : code(code), status(status), errorCode(errorCode)
{
}

nlohmann::json Status::to_json() const
{
    nlohmann::json json = nlohmann::json::object();
    json[Key::STATUS_CODE] = code;
    json[Key::STATUS_STATUS] = status;
    return json;
}

std::string Status::encode() const
{
    // Indent -1 gives single-line text, and ensure_ascii false keeps non-ASCII characters as raw
    // UTF-8 rather than escapes.
    return to_json().dump(-1, ' ', false);
}

}  // namespace lumo::pellwire
