#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Common/Timings.h"

namespace lumo {

class AbstractExecutor;
class ITDConfigurationProvider;
class ITNHttpTransport;
class ITSClient;
class ITSJsonObject;
struct TSClientInfo;

namespace notify {
class INotificator;
class ITransportState;
}  // namespace notify

/// Any single JSON value, read through typed getters.
///
/// Each `get` returns true and fills its argument when the value has the kind the getter reads,
/// and returns false leaving the argument untouched otherwise; getters never throw for a value
/// of the wrong kind. Results are deep copies: nothing read out shares data with this value.
/// No locks: one value must not be changed by one thread while another reads it.
class ITSJsonValue
{
public:
    virtual ~ITSJsonValue() = default;

    /// Any integer; the low 32 bits of its 64-bit form (callers rely on the narrowing).
    virtual bool get(int& out) const = 0;
    /// Any integer; an unsigned value above the signed range comes out negative.
    virtual bool get(long long& out) const = 0;
    virtual bool get(std::string& out) const = 0;
    virtual bool get(bool& out) const = 0;
    /// Floats only: a JSON number written without fraction or exponent is an integer and refused.
    virtual bool get(double& out) const = 0;
    /// Arrays: `out` is cleared, then gets one value per element in order.
    virtual bool get(std::vector<std::shared_ptr<ITSJsonValue>>& out) const = 0;
    virtual bool get(std::shared_ptr<ITSJsonObject>& out) const = 0;
    virtual bool isNull() const = 0;
};

/// A JSON object whose members are addressed by key (it may hold another kind of value when it
/// was made from one, for example a parsed top-level array).
///
/// Keys come out sorted when serialized. Every getter and `clone` returns a deep copy. `set`
/// on a wrapper holding null turns it into an object; `set` on any other non-object, `remove`
/// on a non-object and `serialize` of invalid UTF-8 throw the JSON library's type error.
/// `set` accepts only values made by this library's parser (`ITSFactory::createParser`);
/// anything else throws `std::invalid_argument`. No locks, as for `ITSJsonValue`.
class ITSJsonObject
{
public:
    virtual ~ITSJsonObject() = default;

    virtual std::shared_ptr<ITSJsonObject> clone() const = 0;
    /// Compact text, members sorted by key, non-ASCII characters written as they are.
    virtual std::string serialize() const = 0;
    /// The member `key` whatever its kind, or an empty pointer when there is none.
    virtual std::shared_ptr<ITSJsonObject> getObject(const std::string& key) const = 0;
    /// The member `key`, or a null value when there is none (never an empty pointer).
    virtual std::shared_ptr<ITSJsonValue> get(const std::string& key) const = 0;
    virtual void set(const std::string& key, std::shared_ptr<ITSJsonObject> object) = 0;
    virtual void set(const std::string& key, std::shared_ptr<ITSJsonValue> value) = 0;
    /// Replaces member `key` with an array of the given values; an empty vector removes it.
    virtual void set(const std::string& key, std::vector<std::shared_ptr<ITSJsonValue>> values) = 0;
    virtual void set(const std::string& key, std::vector<std::shared_ptr<ITSJsonObject>> objects) = 0;
    virtual bool has(const std::string& key) const = 0;
    /// True for null, an empty object and an empty array; never for strings, numbers, booleans.
    virtual bool isEmpty() const = 0;
    /// A missing key is no error.
    virtual void remove(const std::string& key) = 0;
    /// The member `key` when it is a JSON object, moved out without a copy: this object no longer
    /// has the member. An empty pointer, and nothing changed, when it is absent or of another kind.
    virtual std::shared_ptr<ITSJsonObject> takeObject(const std::string& key) = 0;
};

/// The JSON object member `key` of `object` moved out (see `ITSJsonObject::takeObject`) when
/// `object` is the only reference to it, so that nobody can see the member go; otherwise, or when
/// the member is absent or not an object, an empty pointer, and the caller copies it as before.
inline std::shared_ptr<ITSJsonObject> takeSoleObjectMember(const std::shared_ptr<ITSJsonObject>& object,
                                                           const std::string& key)
{
    return object && object.use_count() == 1 ? object->takeObject(key) : nullptr;
}

/// Turns text into JSON objects and makes new values. Stateless: safe from any thread.
class ITSJsonParser
{
public:
    virtual ~ITSJsonParser() = default;

    /// The whole text as one JSON value of any kind, or an empty pointer when it is not exactly
    /// one JSON value (only white space may follow it) or nests arrays and objects more than 256
    /// levels deep, the limit for all text from outside. Other errors of the JSON library (a
    /// number not finite as a double) throw.
    virtual std::shared_ptr<ITSJsonObject> parse(const std::string& text) = 0;
    /// As `parse`, reading the text where it lies (a notification's payload) instead of a copy.
    virtual std::shared_ptr<ITSJsonObject> parseView(std::string_view text) { return parse(std::string(text)); }
    virtual std::shared_ptr<ITSJsonObject> from_json(const nlohmann::json& json) = 0;
    /// An empty JSON object.
    virtual std::shared_ptr<ITSJsonObject> createObject() = 0;
    virtual std::shared_ptr<ITSJsonValue> create(const std::string& text) = 0;
    /// The flag is only read.
    virtual std::shared_ptr<ITSJsonValue> create(bool& flag) = 0;
    /// Stored as a signed 64-bit integer.
    virtual std::shared_ptr<ITSJsonValue> create(int number) = 0;
    virtual std::shared_ptr<ITSJsonValue> create(long long number) = 0;
    virtual std::shared_ptr<ITSJsonValue> create(double number) = 0;
};

class ITSFactory
{
public:
    static std::shared_ptr<ITSJsonParser> createParser();

    /// The sync client (Sync/ITSClient.h) over the given services; `notificator` and
    /// `transportState` are normally the one notification client, `transport` the Pellwire
    /// client. Answers an empty pointer (logging a warning) when the pool is gone; an exception
    /// thrown while the client is built reaches the caller. One sync client per connection:
    /// while a sync client over `transport`, `notificator` or `transportState` has not finished
    /// its shutdown (nor been destroyed), another is refused with `std::invalid_argument`
    /// before anything is built or registered. `timings` gives every wait of the sync core.
    static std::shared_ptr<ITSClient> createClient(const std::weak_ptr<AbstractExecutor>& pool,
                                                   std::shared_ptr<ITSJsonParser> parser,
                                                   std::shared_ptr<notify::INotificator> notificator,
                                                   std::shared_ptr<notify::ITransportState> transportState,
                                                   std::weak_ptr<ITNHttpTransport> transport,
                                                   std::shared_ptr<ITDConfigurationProvider> configuration,
                                                   const TSClientInfo& clientInfo, const Timings& timings = Timings{});
};

}  // namespace lumo
