#pragma once

// Turns a header or parameter multimap into JSON: a name that occurs once gives a string, a repeated name
// an array of its values in order; an empty multimap gives JSON null.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace lumo::pellwire {

nlohmann::json multimapWithDuplicatesToJson(const std::multimap<std::string, std::string>& values);

}  // namespace lumo::pellwire
