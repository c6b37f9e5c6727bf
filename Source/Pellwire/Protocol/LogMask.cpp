#include "Pellwire/Protocol/LogMask.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "Common/JsonText.h"
#include "Pellwire/Protocol/Constants.h"

namespace lumo::pellwire {

const std::string& SECRET_MASK = *new std::string("***");

namespace {

const std::string& ORVALO_TOKEN_HEADER = *new std::string("X-Orvalo-Token");

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isSecretKey(std::string_view key)
{
    return key == Key::TOKEN || key == Key::CONTINUATION_TOKEN || key == Key::TWEAK_KEY ||
           equalsIgnoringCase(key, ORVALO_TOKEN_HEADER);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A key as the JSON reader would see it, so that "tok\u0065n" is a secret key too. Only ASCII matters
// here: every secret key is ASCII, so anything else decodes to a character no key holds.
std::string decodeKey(std::string_view content)
{
    std::string key;
    for (std::size_t i = 0; i < content.size(); ++i)
    {
        if (content[i] != '\\' || i + 1 >= content.size())
        {
            key += content[i];
            continue;
        }
        const char escaped = content[++i];
        if (escaped != 'u')
        {
            key += escaped;  // \" \\ \/ as themselves; the control escapes match no key anyway
            continue;
        }
        int code = 0;
        std::size_t digits = 0;
        for (; digits < 4 && i + 1 < content.size() && hexDigit(content[i + 1]) >= 0; ++digits)
            code = code * 16 + hexDigit(content[++i]);
        key += digits == 4 && code < 0x80 ? static_cast<char>(code) : '\0';
    }
    return key;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

class Masker
{
public:
    explicit Masker(std::string_view text) : text(text) { out.reserve(text.size()); }

    std::string run()
    {
        while (pos < text.size())
        {
            if (text[pos] != '"')
            {
                out += text[pos++];
                continue;
            }
            const std::size_t start = pos;
            const std::size_t end = skipString(start);
            out.append(text.substr(start, end - start));
            pos = end;
            if (end > text.size() || text[end - 1] != '"' || end - start < 2)
                continue;  // cut off: nothing follows
            const std::string_view content = text.substr(start + 1, end - start - 2);
            const std::size_t colon = skipBlanks(end);
            if (colon < text.size() && text[colon] == ':' && isSecretKey(decodeKey(content)))
            {
                out.append(text.substr(end, colon + 1 - end));
                pos = colon + 1;
                maskValue();
            }
        }
        return std::move(out);
    }

private:
    // Position just past the closing quote of the string that starts at `start`, or the end of the text.
    std::size_t skipString(std::size_t start) const
    {
        std::size_t i = start + 1;
        while (i < text.size())
        {
            if (text[i] == '\\')
                i += 2;
            else if (text[i] == '"')
                return i + 1;
            else
                ++i;
        }
        return text.size();
    }

    std::size_t skipBlanks(std::size_t i) const
    {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        return i;
    }

    void copyBlanks()
    {
        const std::size_t next = skipBlanks(pos);
        out.append(text.substr(pos, next - pos));
        pos = next;
    }

    void maskString()
    {
        pos = skipString(pos);
        out += '"';
        out += SECRET_MASK;
        out += '"';
    }

    void maskScalar()
    {
        std::size_t end = pos;
        while (end < text.size() && !isBlank(text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']')
            ++end;
        const std::string_view value = text.substr(pos, end - pos);
        if (value == "null")
            out.append(value);
        else
            out += SECRET_MASK;
        pos = end;
    }

    // A whole object or array in place of a secret is hidden as one mask.
    void maskObject()
    {
        int depth = 0;
        while (pos < text.size())
        {
            const char c = text[pos];
            if (c == '"')
            {
                pos = skipString(pos);
                continue;
            }
            ++pos;
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                break;
        }
        out += SECRET_MASK;
    }

    void maskValue()
    {
        copyBlanks();
        if (pos >= text.size())
            return;
        if (text[pos] == '"')
            return maskString();
        if (text[pos] == '{')
            return maskObject();
        if (text[pos] != '[')
            return maskScalar();

        out += text[pos++];
        while (pos < text.size())
        {
            copyBlanks();
            if (pos >= text.size())
                return;
            const char c = text[pos];
            if (c == ']')
            {
                out += text[pos++];
                return;
            }
            if (c == ',')
                out += text[pos++];
            else if (c == '"')
                maskString();
            else if (c == '[' || c == '{')
                maskObject();
            else if (c == '}')
                return;  // not JSON after all: leave the rest to the caller
            else
                maskScalar();
        }
    }

    std::string_view text;
    std::size_t pos = 0;
    std::string out;
};

// Position just past the bracket that closes the one at `open`, or npos when the text ends first.
std::size_t bracketedEnd(std::string_view text, std::size_t open)
{
    std::size_t depth = 0;
    for (std::size_t i = open; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"')
        {
            for (++i; i < text.size() && text[i] != '"'; ++i)
            {
                if (text[i] == '\\')
                    ++i;
            }
        }
        else if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return i + 1;
    }
    return std::string_view::npos;
}

void maskSecretValue(nlohmann::json& value)
{
    if (value.is_null())
        return;
    if (!value.is_array())
    {
        value = SECRET_MASK;
        return;
    }
    for (auto& element : value)
        maskSecretValue(element);
}

// Recursion is bounded: parsed text nests at most MAX_JSON_DEPTH levels.
void maskParsed(nlohmann::json& value)
{
    if (value.is_object())
    {
        for (auto member = value.begin(); member != value.end(); ++member)
        {
            if (isSecretKey(member.key()))
                maskSecretValue(member.value());
            else
                maskParsed(member.value());
        }
    }
    else if (value.is_array())
    {
        for (auto& element : value)
            maskParsed(element);
    }
}

}  // namespace

// Each bracketed piece that parses as JSON is masked on its parsed value, whatever escapes or nesting
// its text uses, and written out again compactly. Everything else (a frame's first line, binary bytes,
// a line cut inside a value, broken JSON) goes through the text scan.
std::string maskSecrets(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
    {
        const std::size_t open = text.find_first_of("{[", pos);
        if (open == std::string_view::npos)
            break;
        const std::size_t end = bracketedEnd(text, open);
        if (end == std::string_view::npos)
            break;
        // A piece that is the value of a member outside any parsed piece ("token": [...] in plain
        // text) is the text scan's to judge, which knows the member's key.
        const std::size_t beforeOpen =
            open == 0 ? std::string_view::npos : text.find_last_not_of(" \t\r\n", open - 1);
        const bool isMemberValue =
            beforeOpen != std::string_view::npos && beforeOpen >= pos && text[beforeOpen] == ':';
        nlohmann::json value;
        if (isMemberValue || !tryParseJsonText(text.substr(open, end - open), value))
        {
            out += Masker(text.substr(pos, end - pos)).run();
            pos = end;
            continue;
        }
        out += Masker(text.substr(pos, open - pos)).run();
        maskParsed(value);
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        pos = end;
    }
    out += Masker(text.substr(pos)).run();
    return out;
}

std::string maskSecrets(const std::vector<char>& frame)
{
    return maskSecrets(std::string_view(frame.data(), frame.size()));
}

}  // namespace lumo::pellwire
