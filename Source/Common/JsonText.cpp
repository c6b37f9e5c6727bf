#include "Common/JsonText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace lumo {

namespace {

// ---- bytes of strings, shared by the reader and the writer ----

// Bytes that stand for themselves between the quotes, read and written alike: printable ASCII other
// than the quote and the backslash.
bool isPlain(unsigned char byte)
{
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// The first byte from `p` on that is not plain (or `end`). Takes eight bytes per step. In a word
// without bytes at or above 0x80 (the last term), subtracting a byte value from every byte sets a
// byte's high bit only where that byte, or one below it, is less than the value: so the word is
// all plain exactly when no high bit comes out, and the lowest high bit that comes out (the first
// byte in memory on a little-endian machine) marks the first byte that is not plain.
const char* endOfPlainRun(const char* p, const char* end)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - p >= 8)
    {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const std::uint64_t quotes = word ^ (ones * '"');
        const std::uint64_t backslashes = word ^ (ones * '\\');
        const std::uint64_t marks = ((word - ones * 0x20) | (quotes - ones) | (backslashes - ones) | word) & highs;
        if (marks != 0)
        {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return p + (__builtin_ctzll(marks) >> 3);
#else
            break;
#endif
        }
        p += 8;
    }
    while (p != end && isPlain(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `p` (whose first byte is at
// or above 0x80), or 0 when it is not one: no overlong forms, no surrogates, nothing above
// U+10FFFF, nothing cut off by `end`. The same bytes the JSON library accepts in text and in
// values it writes.
std::size_t utf8SequenceLength(const char* p, const char* end)
{
    const auto at = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    const auto available = static_cast<std::size_t>(end - p);
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    else
        return 0;
    if (available < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
    {
        if (at(i) < 0x80 || at(i) > 0xBF)
            return 0;
    }
    return length;
}

// ---- reading ----

// Reads JSON text straight into a tree, taking runs of plain string bytes, digits and white space
// a word or a tight loop at a time. It accepts only what the library's own parser accepts and
// builds the same value (the same number kinds, the last of repeated keys). On anything else (any
// error, nesting past the limit, a number a double cannot hold, a byte order mark) it gives up
// and leaves the text to the library's parser, which then says what is wrong in its own words.
class FastReader
{
public:
    explicit FastReader(std::string_view text) : p(text.data()), end(text.data() + text.size()) {}

    bool read(nlohmann::json& out)
    {
        skipWhiteSpace();
        if (!value(out, 0))
            return false;
        skipWhiteSpace();
        return p == end;
    }

private:
    void skipWhiteSpace()
    {
        while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
    }

    bool value(nlohmann::json& out, std::size_t depth)
    {
        if (p == end)
            return false;
        switch (*p)
        {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"':
            {
                std::string text;
                if (!string(text))
                    return false;
                out = std::move(text);
                return true;
            }
            case 't':
                out = true;
                return literal("true");
            case 'f':
                out = false;
                return literal("false");
            case 'n':
                out = nullptr;
                return literal("null");
            default:
                return number(out);
        }
    }

    bool object(nlohmann::json& out, std::size_t depth)
    {
        if (depth > MAX_JSON_DEPTH)
            return false;
        out = nlohmann::json(nlohmann::json::value_t::object);
        auto& members = *out.get_ptr<nlohmann::json::object_t*>();
        return items('}', [&] {
            std::string key;
            if (p == end || *p != '"' || !string(key))
                return false;
            skipWhiteSpace();
            if (p == end || *p != ':')
                return false;
            ++p;
            skipWhiteSpace();
            // Members mostly come in key order (as this library writes them), so the end is the
            // right place to look first; a repeated key is found and its value replaced.
            auto member = members.emplace_hint(members.end(), std::move(key), nullptr);
            return value(member->second, depth);
        });
    }

    bool array(nlohmann::json& out, std::size_t depth)
    {
        if (depth > MAX_JSON_DEPTH)
            return false;
        out = nlohmann::json(nlohmann::json::value_t::array);
        auto& elements = *out.get_ptr<nlohmann::json::array_t*>();
        return items(']', [&] {
            elements.emplace_back();
            return value(elements.back(), depth);
        });
    }

    // The members or elements after the opening bracket at `p`, each read by `item`, separated by
    // commas, up to `close`.
    template <typename Item>
    bool items(char close, Item item)
    {
        ++p;
        skipWhiteSpace();
        if (p != end && *p == close)
        {
            ++p;
            return true;
        }
        for (;;)
        {
            if (!item())
                return false;
            skipWhiteSpace();
            if (p == end)
                return false;
            if (*p == close)
            {
                ++p;
                return true;
            }
            if (*p != ',')
                return false;
            ++p;
            skipWhiteSpace();
        }
    }

    bool literal(std::string_view word)
    {
        if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
            return false;
        p += word.size();
        return true;
    }

    // A string at `p` (its opening quote) into `out`, which is empty: plain runs and well-formed
    // UTF-8 are copied as they are, escapes decoded.
    bool string(std::string& out)
    {
        ++p;
        const char* copied = p;
        for (;;)
        {
            p = endOfPlainRun(p, end);
            if (p == end)
                return false;
            const auto byte = static_cast<unsigned char>(*p);
            if (byte == '"')
            {
                out.append(copied, static_cast<std::size_t>(p - copied));
                ++p;
                return true;
            }
            if (byte >= 0x80)
            {
                const std::size_t length = utf8SequenceLength(p, end);
                if (length == 0)
                    return false;
                p += length;
                continue;
            }
            if (byte != '\\')
                return false;
            out.append(copied, static_cast<std::size_t>(p - copied));
            if (!escape(out))
                return false;
            copied = p;
        }
    }

    // The escape at `p` (its backslash), decoded onto `out`.
    bool escape(std::string& out)
    {
        if (end - p < 2)
            return false;
        const char kind = p[1];
        p += 2;
        switch (kind)
        {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        std::uint32_t codePoint = 0;
        if (!hexQuad(codePoint) || (codePoint >= 0xDC00 && codePoint <= 0xDFFF))
            return false;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF)
        {
            std::uint32_t low = 0;
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
                return false;
            p += 2;
            if (!hexQuad(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, codePoint);
        return true;
    }

    bool hexQuad(std::uint32_t& out)
    {
        if (end - p < 4)
            return false;
        for (int i = 0; i < 4; ++i, ++p)
        {
            const char c = *p;
            std::uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
            out = out * 16 + digit;
        }
        return true;
    }

    static void appendUtf8(std::string& out, std::uint32_t codePoint)
    {
        if (codePoint < 0x80)
            out += static_cast<char>(codePoint);
        else if (codePoint < 0x800)
        {
            out += static_cast<char>(0xC0 | (codePoint >> 6));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
        else if (codePoint < 0x10000)
        {
            out += static_cast<char>(0xE0 | (codePoint >> 12));
            out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (codePoint >> 18));
            out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
    }

    bool digitAt(const char* at) const { return at != end && *at >= '0' && *at <= '9'; }

    const char* skipDigits(const char* at) const
    {
        while (digitAt(at))
            ++at;
        return at;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? as the library reads it: an integer that fits
    // 64 bits is unsigned when not negative and signed when negative (so "-0" is a signed 0), and
    // anything else is a double, correctly rounded.
    bool number(nlohmann::json& out)
    {
        const char* const start = p;
        const bool negative = *p == '-';
        const char* const digits = negative ? p + 1 : p;
        if (!digitAt(digits))
            return false;
        const char* at = *digits == '0' ? digits + 1 : skipDigits(digits);
        const char* const integerEnd = at;
        bool isFloat = false;
        if (at != end && *at == '.')
        {
            if (!digitAt(at + 1))
                return false;
            at = skipDigits(at + 1);
            isFloat = true;
        }
        if (at != end && (*at == 'e' || *at == 'E'))
        {
            ++at;
            if (at != end && (*at == '+' || *at == '-'))
                ++at;
            if (!digitAt(at))
                return false;
            at = skipDigits(at);
            isFloat = true;
        }
        p = at;
        if (!isFloat && integer(out, negative, digits, integerEnd))
            return true;
        double value = 0;
        const auto read = std::from_chars(start, p, value);
        // Beyond a double either way (infinite or too small to hold) the library's parser decides.
        if (read.ec != std::errc() || read.ptr != p || !std::isfinite(value))
            return false;
        out = value;
        return true;
    }

    static bool integer(nlohmann::json& out, bool negative, const char* digits, const char* digitsEnd)
    {
        std::uint64_t magnitude = 0;
        for (const char* at = digits; at != digitsEnd; ++at)
        {
            if (__builtin_mul_overflow(magnitude, 10U, &magnitude) ||
                __builtin_add_overflow(magnitude, static_cast<unsigned>(*at - '0'), &magnitude))
                return false;
        }
        if (!negative)
        {
            out = magnitude;
            return true;
        }
        constexpr std::uint64_t mostNegative = std::uint64_t{1} << 63;
        if (magnitude > mostNegative)
            return false;
        out = magnitude == mostNegative ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
        return true;
    }

    const char* p;
    const char* const end;
};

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

// The library's own parser under the depth limit: slower, but the one that names every error.
bool parseCarefully(std::string_view text, nlohmann::json& out, bool allowExceptions)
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

bool parse(std::string_view text, nlohmann::json& out, bool allowExceptions)
{
    nlohmann::json result;
    if (FastReader(text).read(result))
    {
        out = std::move(result);
        return true;
    }
    return parseCarefully(text, out, allowExceptions);
}

// Appends to a string without a library call per piece: the string is lengthened ahead of the
// writing, in doublings, and cut to what was written at the end.
class TextWriter
{
public:
    explicit TextWriter(std::string& text) : text(text), used(text.size()) {}

    void operator+=(char c)
    {
        makeRoom(1);
        text[used++] = c;
    }
    void operator+=(const std::string& piece) { append(piece.data(), piece.size()); }
    template <std::size_t N>
    void operator+=(const char (&literal)[N])
    {
        append(literal, N - 1);
    }
    void append(const char* data, std::size_t size)
    {
        makeRoom(size);
        std::memcpy(&text[used], data, size);
        used += size;
    }
    std::size_t size() const { return used; }
    void truncate(std::size_t size) { used = size; }
    void finish() { text.resize(used); }

private:
    void makeRoom(std::size_t size)
    {
        if (text.size() - used < size)
            text.resize(std::max({text.size() * 2, used + size, std::size_t{256}}));
    }

    std::string& text;
    std::size_t used;
};

void writeString(TextWriter& out, const std::string& text)
{
    const std::size_t mark = out.size();
    out += '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;)
    {
        const char* const run = endOfPlainRun(p, end);
        out.append(p, static_cast<std::size_t>(run - p));
        p = run;
        if (p == end)
            break;
        const auto byte = static_cast<unsigned char>(*p);
        if (byte >= 0x80)
        {
            const std::size_t length = utf8SequenceLength(p, end);
            if (length == 0)
            {
                // Invalid UTF-8: the library's own writer refuses it with its own error.
                out.truncate(mark);
                out += nlohmann::json(text).dump();
                return;
            }
            out.append(p, length);
            p += length;
            continue;
        }
        out += '\\';
        switch (byte)
        {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '\b': out += 'b'; break;
            case '\f': out += 'f'; break;
            case '\n': out += 'n'; break;
            case '\r': out += 'r'; break;
            case '\t': out += 't'; break;
            default:
            {
                static const char hex[] = "0123456789abcdef";
                const char escape[5] = {'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
                out.append(escape, sizeof escape);
                break;
            }
        }
        ++p;
    }
    out += '"';
}

template <typename Integer>
void writeInteger(TextWriter& out, Integer value)
{
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<std::size_t>(written.ptr - digits));
}

// Writes `value` as `value.dump()` does (see dumpJsonText).
void writeJson(TextWriter& out, const nlohmann::json& value)
{
    using Type = nlohmann::json::value_t;
    switch (value.type())
    {
        case Type::object:
        {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : *value.get_ptr<const nlohmann::json::object_t*>())
            {
                if (!first)
                    out += ',';
                first = false;
                writeString(out, key);
                out += ':';
                writeJson(out, member);
            }
            out += '}';
            return;
        }
        case Type::array:
        {
            out += '[';
            bool first = true;
            for (const auto& element : *value.get_ptr<const nlohmann::json::array_t*>())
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
            writeString(out, *value.get_ptr<const nlohmann::json::string_t*>());
            return;
        case Type::boolean:
            if (*value.get_ptr<const nlohmann::json::boolean_t*>())
                out += "true";
            else
                out += "false";
            return;
        case Type::number_integer:
            writeInteger(out, *value.get_ptr<const nlohmann::json::number_integer_t*>());
            return;
        case Type::number_unsigned:
            writeInteger(out, *value.get_ptr<const nlohmann::json::number_unsigned_t*>());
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
    TextWriter writer(text);
    writeJson(writer, value);
    writer.finish();
    return text;
}

void appendJsonString(std::string& out, const std::string& text)
{
    TextWriter writer(out);
    writeString(writer, text);
    writer.finish();
}

}  // namespace lumo
