/*
 * Checks the members in the shape's order and stops at the first that is absent or of another
 * type.
 */
#include "Pellwire/Protocol/Shape.h"

namespace lumo {

bool has_shape(const nlohmann::json& value, const JsonShape& shape, std::string& reason)
{
    if (!value.is_object())
    {
        // dump(-1, ' ', false) writes the value on one line without escaping non-ASCII text.
        reason = "expected JSON object, got " + value.dump(-1, ' ', false);
        return false;
    }
    for (const auto& [key, type] : shape)
    {
        const auto member = value.find(key);
        if (member == value.end() || member->type() != type)
        {
            reason = "bad type for " + key + " in " + value.dump(-1, ' ', false);
            return false;
        }
    }
    return true;
}

}  // namespace lumo
