#include "Pellwire/Protocol/LogMask.h"

#include <algorithm>
#include <cctype>

#include "Pellwire/Protocol/Constants.h"

namespace lumo::pellwire {

const std::string SECRET_MASK = "***";

namespace {

const std::string ORVALO_TOKEN_HEADER = "X-Orvalo-Token";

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
            if (colon < text.size() && text[colon] == ':' && isSecretKey(content))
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

    // A whole object in place of a secret is hidden as one mask.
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

}  // namespace

std::string maskSecrets(std::string_view text)
{
    return Masker(text).run();
}

std::string maskSecrets(const std::vector<char>& frame)
{
    return maskSecrets(std::string_view(frame.data(), frame.size()));
}

}  // namespace lumo::pellwire
