#pragma once

// Tests that a JSON value is an object whose listed members exist with exactly the listed types (a signed
// integer is not an unsigned one, and a float is neither). Members the shape does not list are ignored.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumo {

using JsonShape = std::vector<std::pair<std::string, nlohmann::json::value_t>>;

/// True when `value` has the shape (also for an empty shape). Otherwise false, and `reason` says why:
/// "expected JSON object, got <dump>" or "bad type for <key> in <dump>" for the first pair that fails.
bool has_shape(const nlohmann::json& value, const JsonShape& shape, std::string& reason);

}  // namespace lumo
