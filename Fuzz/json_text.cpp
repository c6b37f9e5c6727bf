// Feeds arbitrary bytes to the reader of outside JSON text. Besides crashes and sanitizer reports it
// checks that the throwing and the non-throwing reader agree with the JSON model's parser and with the
// JSON library's own parser (the same values of the same kinds, the same error words), that nothing
// accepted nests deeper than the limit, that an accepted value written out reads back the same and
// is written as the library writes it, and that log masking of an accepted array or object still
// gives one JSON value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Common/Json.h"
#include "Common/JsonText.h"
#include "Pellwire/Protocol/LogMask.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Stops counting one level past the limit, so a broken limit shows as a failed check, not a crash.
std::size_t depthOf(const nlohmann::json& value, std::size_t above = 0)
{
    if (!value.is_structured() || above > lumo::MAX_JSON_DEPTH)
        return above;
    std::size_t deepest = above + 1;
    for (const auto& element : value)
        deepest = std::max(deepest, depthOf(element, above + 1));
    return deepest;
}

// The same tree: the same kinds all the way down, the same bytes written.
bool sameTree(const nlohmann::json& a, const nlohmann::json& b)
{
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_object())
    {
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        {
            if (i.key() != j.key() || !sameTree(i.value(), j.value()))
                return false;
        }
        return true;
    }
    if (a.is_array())
    {
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            if (!sameTree(a[i], b[i]))
                return false;
        }
        return true;
    }
    return a.dump() == b.dump();
}

struct TooDeep
{
};

// What the library's own parser makes of `text` under the reader's two extra rules (no NUL byte,
// the nesting limit): false where one of those rules decides (the reader words that error
// itself), else whether it accepted, with the value or the error's words. The limit is checked
// where the reader checks it, as each array or object opens, so that an error earlier in the text
// still comes first.
bool referenceOf(const std::string& text, bool& accepted, nlohmann::json& value, std::string& error)
{
    if (text.find('\0') != std::string::npos)
        return false;
    const auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && static_cast<std::size_t>(depth) >= lumo::MAX_JSON_DEPTH)
            throw TooDeep{};
        return true;
    };
    try
    {
        value = nlohmann::json::parse(text, limit);
    }
    catch (const TooDeep&)
    {
        return false;
    }
    catch (const nlohmann::json::exception& e)
    {
        accepted = false;
        error = e.what();
        return true;
    }
    accepted = true;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    nlohmann::json value;
    const bool accepted = lumo::tryParseJsonText(text, value);
    bool thrown = false;
    std::string error;
    try
    {
        check(lumo::parseJsonText(text) == value);
    }
    catch (const nlohmann::json::exception& e)
    {
        thrown = true;
        error = e.what();
    }
    check(accepted != thrown);

    bool referenceAccepted = false;
    nlohmann::json reference;
    std::string referenceError;
    if (referenceOf(text, referenceAccepted, reference, referenceError))
    {
        check(accepted == referenceAccepted);
        check(accepted ? sameTree(value, reference) : error == referenceError);
    }

    std::shared_ptr<lumo::ITSJsonObject> model;
    try
    {
        model = lumo::ITSFactory::createParser()->parse(text);
    }
    catch (const nlohmann::json::out_of_range&)
    {
    }
    check(static_cast<bool>(model) == accepted);

    (void)lumo::pellwire::maskSecrets(text);
    if (!accepted)
        return 0;

    check(depthOf(value) <= lumo::MAX_JSON_DEPTH);
    const std::string written = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    check(lumo::parseJsonText(written) == value);
    check(model->serialize() == written);
    check(lumo::dumpJsonText(value) == written);
    nlohmann::json masked;
    if (value.is_structured())
        check(lumo::tryParseJsonText(lumo::pellwire::maskSecrets(written), masked));
    return 0;
}
