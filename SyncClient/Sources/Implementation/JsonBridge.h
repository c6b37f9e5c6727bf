#pragma once

#include "Common/Json.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace lumo::platform {

/// The deepest nesting of arrays and objects that crosses between the core's JSON and Foundation;
/// deeper data (or a container holding itself) is refused rather than overflowing the stack.
constexpr int kMaxJsonNesting = 256;

/// The core object as a JSON tree, 64-bit integers kept exactly. False, with the reason in
/// `error`, when the object cannot be written (invalid UTF-8) or read back. Any thread.
bool jsonFromCoreObject(const ITSJsonObject& object, nlohmann::json& out, std::string& error);

/// A new core object holding `json`; an empty pointer, with the reason in `error`, when the core
/// refuses it. Any thread.
std::shared_ptr<ITSJsonObject> coreObjectFromJson(const nlohmann::json& json, std::string& error);

}  // namespace lumo::platform
