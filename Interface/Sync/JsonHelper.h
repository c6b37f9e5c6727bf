#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "Common/Json.h"

namespace lumo {

/// Typed, required access to the members of one JSON object, for the readers of service replies
/// and notifications.
///
/// Every failure is a `std::logic_error` with one of four texts ("Failed to parse json",
/// "Supplied object is invalid", "No such key in given object: K", "Incorrect value type for
/// key: K"), so a reader catches one type around a whole reading. A member that is absent reads
/// as JSON null and so fails its typed `get` with the second of the key texts. The object is
/// shared with its creator, not copied; a helper is used by one thread at a time. It never logs.
class JsonHelper
{
public:
    /// Parses `text` with `parser` (whose nesting limit guards outside input).
    JsonHelper(const std::shared_ptr<ITSJsonParser>& parser, const std::string& text);
    explicit JsonHelper(std::shared_ptr<ITSJsonObject> object);

    /// True when the member is present and not JSON null.
    bool hasNonNull(const std::string& key) const;

    /// The member whatever its JSON type; throws only when it is absent.
    std::shared_ptr<ITSJsonObject> getObject(const std::string& key) const;

    /// `int` and `long long` take JSON integers only, `std::string` JSON strings only.
    template <typename T>
    T get(const std::string& key) const
    {
        const auto value = _object->get(key);
        if (!value) {
            throw std::logic_error("No such key in given object: " + key);
        }
        T out{};
        if (!value->get(out)) {
            throw std::logic_error("Incorrect value type for key: " + key);
        }
        return out;
    }

    const std::shared_ptr<ITSJsonObject>& object() const { return _object; }

private:
    std::shared_ptr<ITSJsonObject> _object;
};

}  // namespace lumo
