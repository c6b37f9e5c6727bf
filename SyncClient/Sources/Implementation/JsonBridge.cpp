/*
 * Moves JSON between core objects and nlohmann trees, turning a thrown std::exception into false
 * or an empty pointer, with its message in `error`.
 */
#include "JsonBridge.h"

#include <exception>

namespace lumo::platform {

bool jsonFromCoreObject(const ITSJsonObject& object, nlohmann::json& out, std::string& error)
{
    try
    {
        // Round trip through the object's serialized text; parse throws on malformed text, which
        // lands in the catch below.
        out = nlohmann::json::parse(object.serialize());
        return true;
    }
    catch (const std::exception& failure)
    {
        error = failure.what();
        return false;
    }
}

std::shared_ptr<ITSJsonObject> coreObjectFromJson(const nlohmann::json& json, std::string& error)
{
    try
    {
        auto object = ITSFactory::createParser()->from_json(json);
        // A null object from the parser, with no throw, still gets a reason.
        if (!object)
            error = "the JSON parser made no object";
        return object;
    }
    catch (const std::exception& failure)
    {
        error = failure.what();
        return nullptr;
    }
}

}  // namespace lumo::platform
