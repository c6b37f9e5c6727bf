/*
 * Converts a multimap to JSON by folding repeated names: the first value becomes a string, the
 * second turns it into a two-element array, and later values are appended in order.
 */
#include "Pellwire/Protocol/Messages/MultimapJson.h"

namespace lumo::pellwire {

nlohmann::json multimapWithDuplicatesToJson(const std::multimap<std::string, std::string>& values)
{
    nlohmann::json result;
    for (const auto& [name, value] : values)
    {
        auto member = result.find(name);
        if (member == result.end())
            result[name] = value;
        else if (member->is_array())
            member->push_back(value);
        else
            *member = nlohmann::json::array({member->get<std::string>(), value});
    }
    return result;
}

}  // namespace lumo::pellwire
