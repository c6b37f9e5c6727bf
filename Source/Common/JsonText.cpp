#include "Common/JsonText.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace lumo {

namespace {

// The library's own tree builder with a depth count on top. The count costs one compare per array
// or object, where a second pass over the text or the library's callback parser would cost one call
// per value.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json>
{
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

public:
    BoundedDomParser(nlohmann::json& result, bool allowExceptions)
        : Base(result, allowExceptions), allowExceptions(allowExceptions)
    {
    }

    bool start_object(std::size_t elements) { return enter() && Base::start_object(elements); }
    bool start_array(std::size_t elements) { return enter() && Base::start_array(elements); }
    bool end_object()
    {
        --depth;
        return Base::end_object();
    }
    bool end_array()
    {
        --depth;
        return Base::end_array();
    }

private:
    bool enter()
    {
        if (++depth <= MAX_JSON_DEPTH)
            return true;
        if (allowExceptions)
        {
            throw nlohmann::json::parse_error::create(
                101, 0, "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", nullptr);
        }
        return false;
    }

    bool allowExceptions;
    std::size_t depth = 0;
};

// The JSON library's lexer takes a NUL byte for the end of the input, which would let any bytes
// follow a complete value. No JSON text holds a raw NUL (inside strings it must be escaped).
bool holdsNul(std::string_view text, std::size_t& position)
{
    const void* nul = std::memchr(text.data(), '\0', text.size());
    if (!nul)
        return false;
    position = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    return true;
}

bool parse(std::string_view text, nlohmann::json& out, bool allowExceptions)
{
    std::size_t nul = 0;
    if (holdsNul(text, nul))
    {
        if (allowExceptions)
            throw nlohmann::json::parse_error::create(101, nul + 1, "syntax error: NUL byte in JSON text", nullptr);
        return false;
    }
    nlohmann::json result;
    BoundedDomParser builder(result, allowExceptions);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder))
    {
        if (allowExceptions)
            throw nlohmann::json::parse_error::create(101, 0, "syntax error", nullptr);
        return false;
    }
    out = std::move(result);
    return true;
}

// True when the JSON library writes `text` as it is between the quotes: printable ASCII without
// quote or backslash. Anything else (escapes, UTF-8 to check) is left to the library.
bool writtenAsIs(std::string_view text)
{
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\')
            return false;
    }
    return true;
}

void writeString(std::string& out, const std::string& text)
{
    if (!writtenAsIs(text))
    {
        out += nlohmann::json(text).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// Writes `value` as `value.dump()` does (see dumpJsonText).
void writeJson(std::string& out, const nlohmann::json& value)
{
    using Type = nlohmann::json::value_t;
    switch (value.type())
    {
        case Type::object:
        {
            out += '{';
            bool first = true;
            for (auto it = value.cbegin(); it != value.cend(); ++it)
            {
                if (!first)
                    out += ',';
                first = false;
                writeString(out, it.key());
                out += ':';
                writeJson(out, it.value());
            }
            out += '}';
            return;
        }
        case Type::array:
        {
            out += '[';
            bool first = true;
            for (const auto& element : value)
            {
                if (!first)
                    out += ',';
                first = false;
                writeJson(out, element);
            }
            out += ']';
            return;
        }
        case Type::string:
            writeString(out, value.get_ref<const std::string&>());
            return;
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Type::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Type::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Type::null:
            out += "null";
            return;
        default:
            out += value.dump();
            return;
    }
}

}  // namespace

nlohmann::json parseJsonText(std::string_view text)
{
    nlohmann::json result;
    parse(text, result, true);
    return result;
}

bool tryParseJsonText(std::string_view text, nlohmann::json& out)
{
    return parse(text, out, false);
}

std::string dumpJsonText(const nlohmann::json& value)
{
    std::string text;
    text.reserve(256);
    writeJson(text, value);
    return text;
}

}  // namespace lumo
