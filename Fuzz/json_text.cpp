// Feeds arbitrary bytes to the reader of outside JSON text. Besides crashes and sanitizer reports it
// checks that the throwing and the non-throwing reader agree with the JSON model's parser, that nothing
// accepted nests deeper than the limit, that an accepted value written out reads back the same, and
// that log masking of an accepted array or object still gives one JSON value.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    nlohmann::json value;
    const bool accepted = lumo::tryParseJsonText(text, value);
    bool thrown = false;
    try
    {
        check(lumo::parseJsonText(text) == value);
    }
    catch (const nlohmann::json::exception&)
    {
        thrown = true;
    }
    check(accepted != thrown);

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
    nlohmann::json masked;
    if (value.is_structured())
        check(lumo::tryParseJsonText(lumo::pellwire::maskSecrets(written), masked));
    return 0;
}
