/*
 * Declares the concrete types behind the JSON interfaces: JsonValue and JsonObject each own one
 * tree, and JsonParser creates them from text, from an existing tree or from scalars. json()
 * exposes a wrapper's tree read-only, and the set methods of JsonObject use it to copy one
 * wrapper's tree into another.
 */
#pragma once

#include <nlohmann/json.hpp>

#include "Common/Json.h"

namespace lumo {

/// The one implementation of the JSON value model: each wrapper holds exactly one
/// `nlohmann::json` (sorted keys) and hands out copies, never views.
class JsonValue : public ITSJsonValue
{
public:
    explicit JsonValue(nlohmann::json json);

    bool get(int& out) const override;
    bool get(long long& out) const override;
    bool get(std::string& out) const override;
    bool get(bool& out) const override;
    bool get(double& out) const override;
    bool get(std::vector<std::shared_ptr<ITSJsonValue>>& out) const override;
    bool get(std::shared_ptr<ITSJsonObject>& out) const override;
    bool isNull() const override;

    // The reference is valid only while this wrapper lives, so callers copy the tree to keep it.
    const nlohmann::json& json() const { return m_json; }

private:
    // Can hold any JSON kind, including null for a key that get did not find.
    nlohmann::json m_json;
};

// m_json need not be an object: from_json and getObject can wrap any kind, and has() then reports
// no keys.
class JsonObject : public ITSJsonObject
{
public:
    explicit JsonObject(nlohmann::json json);

    std::shared_ptr<ITSJsonObject> clone() const override;
    std::string serialize() const override;
    std::shared_ptr<ITSJsonObject> getObject(const std::string& key) const override;
    std::shared_ptr<ITSJsonValue> get(const std::string& key) const override;
    void set(const std::string& key, std::shared_ptr<ITSJsonObject> object) override;
    void set(const std::string& key, std::shared_ptr<ITSJsonValue> value) override;
    void set(const std::string& key, std::vector<std::shared_ptr<ITSJsonValue>> values) override;
    void set(const std::string& key, std::vector<std::shared_ptr<ITSJsonObject>> objects) override;
    bool has(const std::string& key) const override;
    bool isEmpty() const override;
    void remove(const std::string& key) override;
    std::shared_ptr<ITSJsonObject> takeObject(const std::string& key) override;

    const nlohmann::json& json() const { return m_json; }

private:
    // Defined and instantiated only in the .cpp, for the two vector overloads of set.
    template <typename Element>
    void setArray(const std::string& key, const std::vector<std::shared_ptr<Element>>& elements);

    nlohmann::json m_json;
};

class JsonParser : public ITSJsonParser
{
public:
    std::shared_ptr<ITSJsonObject> parse(const std::string& text) override;
    std::shared_ptr<ITSJsonObject> parseView(std::string_view text) override;
    std::shared_ptr<ITSJsonObject> from_json(const nlohmann::json& json) override;
    std::shared_ptr<ITSJsonObject> createObject() override;
    std::shared_ptr<ITSJsonValue> create(const std::string& text) override;
    // Takes a non-const reference, so a temporary bool cannot bind, though the flag is only read.
    std::shared_ptr<ITSJsonValue> create(bool& flag) override;
    std::shared_ptr<ITSJsonValue> create(int number) override;
    std::shared_ptr<ITSJsonValue> create(long long number) override;
    std::shared_ptr<ITSJsonValue> create(double number) override;
};

}  // namespace lumo
