/*
 * Puts nlohmann::json behind the ITSJsonValue and ITSJsonObject interfaces, with JsonParser as the
 * factory that makes them. Each wrapper owns its own tree, and getters, setters and clone copy
 * whole subtrees in and out, so two wrappers never share state; takeObject is the one method that
 * moves a subtree out instead. Setters accept only wrappers of this implementation and unwrap them
 * by dynamic_cast. Text goes through the JsonText helpers, and a parse error gives a null pointer
 * rather than an exception.
 */
#include "Common/JsonObject.h"

#include <cstdint>
#include <stdexcept>

#include "Common/JsonText.h"

namespace lumo {

namespace {

// Both integer kinds as the 64 bits of a two's-complement number.
std::uint64_t integerBits(const nlohmann::json& json)
{
    // An unsigned value keeps its bits and a signed one is cast, so -1 and 18446744073709551615
    // both give 0xFFFFFFFFFFFFFFFF.
    if (json.is_number_unsigned())
        return json.get<std::uint64_t>();
    return static_cast<std::uint64_t>(json.get<std::int64_t>());
}

// Arguments of `set` must come from this implementation; anything else is a caller's bug.
const nlohmann::json& jsonOf(const std::shared_ptr<ITSJsonObject>& object)
{
    // dynamic_cast of an empty pointer also yields null, so an empty argument throws here too.
    const auto* concrete = dynamic_cast<const JsonObject*>(object.get());
    if (!concrete)
        throw std::invalid_argument("JSON object of another implementation or empty");
    return concrete->json();
}

const nlohmann::json& jsonOf(const std::shared_ptr<ITSJsonValue>& value)
{
    const auto* concrete = dynamic_cast<const JsonValue*>(value.get());
    if (!concrete)
        throw std::invalid_argument("JSON value of another implementation or empty");
    return concrete->json();
}

}  // namespace

JsonValue::JsonValue(nlohmann::json json) : m_json(std::move(json)) {}

bool JsonValue::get(int& out) const
{
    if (!m_json.is_number_integer())
        return false;
    // Keeps the low 32 bits, wrapping instead of failing: 4294967296 gives 0 and 4294967295 gives
    // -1.
    out = static_cast<int>(static_cast<std::uint32_t>(integerBits(m_json)));
    return true;
}

bool JsonValue::get(long long& out) const
{
    if (!m_json.is_number_integer())
        return false;
    // Values above the long long range wrap, so 18446744073709551615 comes out as -1.
    out = static_cast<long long>(integerBits(m_json));
    return true;
}

bool JsonValue::get(std::string& out) const
{
    if (!m_json.is_string())
        return false;
    out = m_json.get_ref<const std::string&>();
    return true;
}

bool JsonValue::get(bool& out) const
{
    if (!m_json.is_boolean())
        return false;
    out = m_json.get<bool>();
    return true;
}

bool JsonValue::get(double& out) const
{
    // Integer kinds do not count as floats: a value read from 3 fails here, while one read from
    // 3.0 or 3e0 succeeds.
    if (!m_json.is_number_float())
        return false;
    out = m_json.get<double>();
    return true;
}

bool JsonValue::get(std::vector<std::shared_ptr<ITSJsonValue>>& out) const
{
    if (!m_json.is_array())
        return false;
    // Old contents of out are discarded, and each element is copied into its own wrapper.
    out.clear();
    out.reserve(m_json.size());
    for (const auto& element : m_json)
        out.push_back(std::make_shared<JsonValue>(element));
    return true;
}

bool JsonValue::get(std::shared_ptr<ITSJsonObject>& out) const
{
    if (!m_json.is_object())
        return false;
    out = std::make_shared<JsonObject>(m_json);
    return true;
}

bool JsonValue::isNull() const
{
    return m_json.is_null();
}

JsonObject::JsonObject(nlohmann::json json) : m_json(std::move(json)) {}

std::shared_ptr<ITSJsonObject> JsonObject::clone() const
{
    return std::make_shared<JsonObject>(m_json);
}

std::string JsonObject::serialize() const
{
    return dumpJsonText(m_json);
}

std::shared_ptr<ITSJsonObject> JsonObject::getObject(const std::string& key) const
{
    // A missing key or a non-object tree gives null, but a present key whose value is not an
    // object is still wrapped as a JsonObject.
    if (!has(key))
        return nullptr;
    return std::make_shared<JsonObject>(m_json.at(key));
}

std::shared_ptr<ITSJsonValue> JsonObject::get(const std::string& key) const
{
    // A missing key gives a wrapper of JSON null, never a null pointer, so callers test isNull().
    if (!has(key))
        return std::make_shared<JsonValue>(nullptr);
    return std::make_shared<JsonValue>(m_json.at(key));
}

void JsonObject::set(const std::string& key, std::shared_ptr<ITSJsonObject> object)
{
    // Since C++17 the right side of an assignment is evaluated first, so a rejected argument
    // throws before operator[] can insert the key.
    m_json[key] = jsonOf(object);
}

void JsonObject::set(const std::string& key, std::shared_ptr<ITSJsonValue> value)
{
    m_json[key] = jsonOf(value);
}

void JsonObject::set(const std::string& key, std::vector<std::shared_ptr<ITSJsonValue>> values)
{
    setArray(key, values);
}

void JsonObject::set(const std::string& key, std::vector<std::shared_ptr<ITSJsonObject>> objects)
{
    setArray(key, objects);
}

template <typename Element>
void JsonObject::setArray(const std::string& key, const std::vector<std::shared_ptr<Element>>& elements)
{
    // The old value goes so the elements start a fresh array; with an empty vector the key ends up
    // absent rather than holding [].
    if (has(key))
        m_json.erase(key);
    for (const auto& element : elements)
        m_json[key].push_back(jsonOf(element));
}

bool JsonObject::has(const std::string& key) const
{
    // Arrays, scalars and null have no keys.
    return m_json.is_object() && m_json.contains(key);
}

bool JsonObject::isEmpty() const
{
    // True for null and for empty arrays or objects, false for any string, number or boolean.
    return m_json.empty();
}

void JsonObject::remove(const std::string& key)
{
    m_json.erase(key);
}

std::shared_ptr<ITSJsonObject> JsonObject::takeObject(const std::string& key)
{
    if (!m_json.is_object())
        return nullptr;
    // Works on the underlying map so the member is found once and moved out, not copied.
    auto& members = m_json.get_ref<nlohmann::json::object_t&>();
    const auto found = members.find(key);
    // A member that is not an object stays in place and gives null, the same as a missing key.
    if (found == members.end() || !found->second.is_object())
        return nullptr;
    auto member = std::make_shared<JsonObject>(std::move(found->second));
    // found still points at the moved-from entry, which is dropped here.
    members.erase(found);
    return member;
}

std::shared_ptr<ITSJsonObject> JsonParser::parse(const std::string& text)
{
    return parseView(text);
}

std::shared_ptr<ITSJsonObject> JsonParser::parseView(std::string_view text)
{
    try
    {
        // parseJsonText throws parse_error on a syntax error, a NUL byte or nesting past
        // MAX_JSON_DEPTH; each becomes a null result.
        return std::make_shared<JsonObject>(parseJsonText(text));
    }
    catch (const nlohmann::json::parse_error&)
    {
        return nullptr;
    }
}

std::shared_ptr<ITSJsonObject> JsonParser::from_json(const nlohmann::json& json)
{
    return std::make_shared<JsonObject>(json);
}

std::shared_ptr<ITSJsonObject> JsonParser::createObject()
{
    // Starts as an empty object, so serialize gives {} rather than null.
    return std::make_shared<JsonObject>(nlohmann::json::object());
}

std::shared_ptr<ITSJsonValue> JsonParser::create(const std::string& text)
{
    return std::make_shared<JsonValue>(text);
}

std::shared_ptr<ITSJsonValue> JsonParser::create(bool& flag)
{
    return std::make_shared<JsonValue>(flag);
}

std::shared_ptr<ITSJsonValue> JsonParser::create(int number)
{
    // Both integer overloads store a signed 64-bit number, which get(int) and get(long long) read
    // back through integerBits.
    return std::make_shared<JsonValue>(static_cast<std::int64_t>(number));
}

std::shared_ptr<ITSJsonValue> JsonParser::create(long long number)
{
    return std::make_shared<JsonValue>(static_cast<std::int64_t>(number));
}

std::shared_ptr<ITSJsonValue> JsonParser::create(double number)
{
    return std::make_shared<JsonValue>(number);
}

std::shared_ptr<ITSJsonParser> ITSFactory::createParser()
{
    return std::make_shared<JsonParser>();
}

}  // namespace lumo
