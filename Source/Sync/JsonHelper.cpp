/*
 * Wraps a parsed JSON object that is never null: both constructors throw std::logic_error when
 * there is no object, and lookups either test a key or throw when a member object is missing.
 */
#include "Sync/JsonHelper.h"

namespace lumo {

namespace {

std::shared_ptr<ITSJsonObject> parsed(const std::shared_ptr<ITSJsonParser>& parser, const std::string& text)
{
    // A null parser counts as a failed parse, so both cases end in the same exception.
    auto object = parser ? parser->parse(text) : nullptr;
    if (!object) {
        throw std::logic_error("Failed to parse json");
    }
    return object;
}

}  // namespace

JsonHelper::JsonHelper(const std::shared_ptr<ITSJsonParser>& parser, const std::string& text)
    : _object(parsed(parser, text))
{
}

JsonHelper::JsonHelper(std::shared_ptr<ITSJsonObject> object) : _object(std::move(object))
{
    if (!_object) {
        throw std::logic_error("Supplied object is invalid");
    }
}

bool JsonHelper::hasNonNull(const std::string& key) const
{
    // A key that is present but holds null counts as absent.
    return _object->has(key) && !_object->get(key)->isNull();
}

std::shared_ptr<ITSJsonObject> JsonHelper::getObject(const std::string& key) const
{
    auto member = _object->getObject(key);
    if (!member) {
        throw std::logic_error("No such key in given object: " + key);
    }
    return member;
}

}  // namespace lumo
