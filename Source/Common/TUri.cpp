/*
 * Parses URI text into an optional scheme, user info, host, port, path, query pairs and fragment,
 * and writes them back out with percent-encoded query pairs. parseAll splits off the scheme and
 * hands an authority after "//" to parseAuthority and parseHostAndPort. It hands the rest to
 * parsePathAndQuery. Each step moves a shared cursor forward, so the next step starts where the
 * last one stopped. Malformed text throws invalid_argument or out_of_range.
 */
#include "Common/TUri.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/printf.h>

namespace lumo {

namespace {

bool isUnreserved(unsigned char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Advances to the first of `stops`, or to the end.
const char* findAny(const char* cursor, const char* end, std::string_view stops)
{
    return std::find_first_of(cursor, end, stops.begin(), stops.end());
}

}  // namespace

TUri::TUri(std::string_view text)
{
    parseAll(text);
}

void TUri::parseAll(std::string_view text)
{
    if (text.empty())
        throw std::invalid_argument("URI may not be empty!");

    const char* cursor = text.data();
    const char* const end = text.data() + text.size();

    const char first = *cursor;
    // A text beginning with one of these characters can hold no scheme, so it is read as a
    // relative reference.
    if (first == '#' || first == '.' || first == '/' || first == '?')
    {
        parsePathAndQuery(cursor, end);
        return;
    }

    const char* nameEnd = findAny(cursor, end, ":/?#");
    // A '/', '?' or '#' before any ':' means there is no scheme, so "a/b:c" is read whole as a
    // path.
    if (nameEnd == end || *nameEnd != ':')
    {
        parsePathAndQuery(cursor, end);
        return;
    }

    scheme = std::string(cursor, nameEnd);
    cursor = nameEnd + 1;
    if (cursor == end)
        throw std::invalid_argument("URI scheme must be followed by authority or path");

    // Without "//" the text after the scheme is a path, as in "mailto:x", and no authority is set.
    if (end - cursor >= 2 && cursor[0] == '/' && cursor[1] == '/')
    {
        cursor += 2;
        parseAuthority(cursor, end);
    }
    parsePathAndQuery(cursor, end);
}

void TUri::parseAuthority(const char*& cursor, const char* const& end)
{
    const char* authorityEnd = findAny(cursor, end, "/?#");
    const char* hostStart = cursor;
    // Each '@' found moves the host start past it, so the host always begins after the last '@' in
    // the authority.
    for (const char* at = std::find(hostStart, authorityEnd, '@'); at != authorityEnd;
         at = std::find(hostStart, authorityEnd, '@'))
    {
        userInfo = std::string(hostStart, at);
        hostStart = at + 1;
    }
    parseHostAndPort(hostStart, authorityEnd);
    cursor = authorityEnd;
}

void TUri::parseHostAndPort(const char*& cursor, const char* const& end)
{
    if (cursor == end)
        return;

    const char* hostEnd;
    const char* afterHost;
    if (*cursor == '[')
    {
        // A bracketed host is read up to ']' without looking for ':' inside it: "[::1]:8080" gives
        // host "::1" and port 8080, and "[]" leaves the host unset.
        const char* close = std::find(cursor + 1, end, ']');
        if (close == end)
            throw std::invalid_argument("unterminated IPv6 address");
        if (close != cursor + 1)
            host = std::string(cursor + 1, close);
        afterHost = close + 1;
        // Anything after the closing bracket but a port is ignored.
        if (afterHost == end || *afterHost != ':')
        {
            cursor = end;
            return;
        }
        hostEnd = afterHost;
    }
    else
    {
        hostEnd = std::find(cursor, end, ':');
        if (hostEnd != cursor)
            host = std::string(cursor, hostEnd);
    }
    cursor = end;

    if (hostEnd == end)
        return;
    const std::string portText(hostEnd + 1, end);
    // A trailing ':' with no digits leaves the port unset instead of failing.
    if (portText.empty())
        return;
    // The port is held in 16 bits: a larger number must not wrap into another port.
    const unsigned long number = std::stoul(portText, nullptr, 10);
    if (number > std::numeric_limits<std::uint16_t>::max())
        throw std::out_of_range("URI port is out of range");
    port = static_cast<std::uint16_t>(number);
}

void TUri::parsePathAndQuery(const char*& cursor, const char* const& end)
{
    if (cursor == end)
        return;

    // The path runs up to '?' or '#', and a text starting with either leaves the path unset.
    if (*cursor != '#' && *cursor != '?')
    {
        const char* pathEnd = findAny(cursor, end, "#?");
        path = std::string(cursor, pathEnd);
        cursor = pathEnd;
    }
    if (cursor != end && *cursor == '?')
    {
        const char* queryEnd = std::find(cursor + 1, end, '#');
        // The query text excludes the '?' and stops at '#'; '+' is kept as it is in URI queries.
        query = parseQueryParameters(std::string_view(cursor + 1, queryEnd - cursor - 1), false);
        cursor = queryEnd;
    }
    if (cursor != end && *cursor == '#')
    {
        // The fragment keeps its leading '#', which lets toString append it unchanged.
        fragment = std::string(cursor, end);
        cursor = end;
    }
}

TUri::QueryParameters TUri::parseQueryParameters(std::string_view text, bool plusToSpace)
{
    QueryParameters pairs;
    std::size_t start = 0;
    // An empty text or a final '&' ends at the empty last piece, so "a=1&" gives one pair, while
    // "a&&b" gives three pairs with an empty middle key.
    while (start <= text.size())
    {
        const std::size_t amp = text.find('&', start);
        const bool last = amp == std::string_view::npos;
        const std::string_view piece = text.substr(start, last ? std::string_view::npos : amp - start);
        if (last && piece.empty())
            break;

        const std::size_t equals = piece.find('=');
        std::string key(piece.substr(0, equals));
        // A piece without '=' gets an empty value, so "flag" becomes the pair ("flag", "").
        std::string value(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
        if (plusToSpace)
        {
            std::replace(key.begin(), key.end(), '+', ' ');
            std::replace(value.begin(), value.end(), '+', ' ');
        }
        pairs.emplace_back(std::move(key), std::move(value));

        if (last)
            break;
        start = amp + 1;
    }
    return pairs;
}

std::string TUri::toString() const
{
    std::string text = scheme.value() + "://";
    if (userInfo)
        text += userInfo.value() + "@";
    if (host)
    {
        // Brackets keep an IPv6 address apart from the port and parse back to the same host.
        const std::string& name = host.value();
        // For example, host "::1" with port 443 is written "[::1]:443".
        const bool bracketed = name.find(':') != std::string::npos || (!name.empty() && name.front() == '[');
        text += bracketed ? "[" + name + "]" : name;
    }
    if (port)
        text += ":" + std::to_string(port.value());
    if (path)
        text += path.value();
    bool firstPair = true;
    for (const auto& [key, value] : query)
    {
        // Each pair is written key=value, even one parsed without '=', so "flag" comes back as
        // "flag=".
        text += firstPair ? "?" : "&";
        firstPair = false;
        text += encoded(key);
        text += "=";
        text += encoded(value);
    }
    if (fragment)
        text += fragment.value();
    return text;
}

optional<std::uint16_t> TUri::schemeToStandardPort() const noexcept
{
    // Only the exact lowercase names match, so callers that compare without regard to case lower
    // the scheme first.
    if (scheme && scheme.value() == "http")
        return optional<std::uint16_t>(std::uint16_t{80});
    if (scheme && scheme.value() == "https")
        return optional<std::uint16_t>(std::uint16_t{443});
    return {};
}

std::string TUri::encoded(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte))
            result += c;
        else
            result += fmt::sprintf("%%%02x", static_cast<unsigned>(byte));
    }
    return result;
}

}  // namespace lumo
