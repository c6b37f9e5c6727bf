/*
 * Parses a URI string into scheme, user info, host, port, path and query, rebuilds it with getUri,
 * and extends the path or query through chainable adders. The constructor takes the scheme off at
 * a ':' that comes before any '/', '?' or '#'. After "//" it hands the authority to parseAuthority
 * and the remainder to parsePathAndQuery. The scheme must be set before parseAuthority runs,
 * because a missing port falls back to schemeToStandardPort, and getUri leaves out a port equal to
 * that value. Anything after '#' is dropped.
 */
#include "Sync/TSUri.h"

#include <limits>
#include <stdexcept>

#include "Common/TUri.h"

namespace lumo {

namespace {

// Empty text, as in "host:", gives the scheme's standard port; std::stoul throws on text that
// starts with no digits.
std::uint16_t readPort(const std::string& text, std::uint16_t standardPort)
{
    if (text.empty()) {
        return standardPort;
    }
    const unsigned long number = std::stoul(text, nullptr, 10);
    // Keeping only the low bits would quietly address another port.
    if (number > std::numeric_limits<std::uint16_t>::max()) {
        throw std::out_of_range("URI port is out of range");
    }
    return static_cast<std::uint16_t>(number);
}

}  // namespace

TSUri::TSUri(const std::string& text)
{
    if (text.empty()) {
        throw std::invalid_argument("URI may not be empty!");
    }
    const char first = text.front();
    // None of these characters can start a scheme, so the whole text is a relative reference.
    if (first == '#' || first == '.' || first == '/' || first == '?') {
        parsePathAndQuery(text);
        return;
    }
    const auto nameEnd = text.find_first_of(":/?#");
    // A ':' counts only when no '/', '?' or '#' comes before it; "a/b:c" is all path.
    if (nameEnd == std::string::npos || text[nameEnd] != ':') {
        parsePathAndQuery(text);
        return;
    }
    _scheme = text.substr(0, nameEnd);
    const std::string rest = text.substr(nameEnd + 1);
    // "http:" alone throws.
    if (rest.empty()) {
        throw std::invalid_argument("URI must be followed by authority or path");
    }
    // Without "//" there is no authority; "mailto:x" gives path "x".
    if (rest.compare(0, 2, "//") != 0) {
        parsePathAndQuery(rest);
        return;
    }
    // The search starts at 2, hence the "- 2" below; for "//h:8080/p?q" the authority is "h:8080"
    // and "/p?q" goes on to the path parser.
    const auto authorityEnd = rest.find_first_of("/?#", 2);
    parseAuthority(rest.substr(2, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 2));
    if (authorityEnd != std::string::npos) {
        parsePathAndQuery(rest.substr(authorityEnd));
    }
}

void TSUri::parseAuthority(const std::string& authority)
{
    // The last '@' separates, so an '@' inside the user info stays there.
    const auto at = authority.rfind('@');
    std::string hostPort = authority;
    if (at != std::string::npos) {
        _userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
    }
    // With an empty host, host and port keep their previous values.
    if (hostPort.empty()) {
        return;
    }
    // Brackets are stripped; _ipv6Host makes getUri put them back.
    if (hostPort.front() == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string::npos) {
            throw std::invalid_argument("unterminated IPv6 address");
        }
        _host = hostPort.substr(1, close - 1);
        _ipv6Host = true;
        // For "[::1]:8080", close is 4 and the port text starts at 6, giving "8080"; other text
        // after ']' is ignored.
        const bool portFollows = close + 1 < hostPort.size() && hostPort[close + 1] == ':';
        _port = portFollows ? readPort(hostPort.substr(close + 2), schemeToStandardPort()) : schemeToStandardPort();
        return;
    }
    // "h:8080" gives host "h" and port 8080; without a colon the whole text is the host.
    const auto colon = hostPort.find(':');
    _host = hostPort.substr(0, colon);
    _port = colon == std::string::npos ? schemeToStandardPort()
                                       : readPort(hostPort.substr(colon + 1), schemeToStandardPort());
}

void TSUri::parsePathAndQuery(const std::string& text)
{
    const auto pathEnd = text.find_first_of("?#");
    _path = text.substr(0, pathEnd);
    if (pathEnd != std::string::npos && text[pathEnd] == '?') {
        const auto queryEnd = text.find('#', pathEnd + 1);
        // For "/p?a=1#f", pathEnd is 2 and queryEnd is 6, so the query is substr(3, 3), "a=1".
        _query = text.substr(pathEnd + 1, queryEnd == std::string::npos ? std::string::npos : queryEnd - pathEnd - 1);
    }
}

std::uint16_t TSUri::schemeToStandardPort() const
{
    if (_scheme == "http") {
        return 80;
    }
    if (_scheme == "https") {
        return 443;
    }
    return 0;
}

std::string TSUri::getUri() const
{
    std::string text = _scheme + "://" + (_ipv6Host ? "[" + _host + "]" : _host);
    if (_port != schemeToStandardPort()) {
        text += ":" + std::to_string(_port);
    }
    text += _path;
    if (!_query.empty()) {
        text += "?" + _query;
    }
    return text;
}

TSUri& TSUri::addSubpath(const std::string& subpath)
{
    const auto pathEnd = _path.find_last_not_of('/');
    // Trailing slashes go; a path made only of slashes becomes empty.
    _path.erase(pathEnd == std::string::npos ? 0 : pathEnd + 1);
    const auto first = subpath.find_first_not_of('/');
    const auto last = subpath.find_last_not_of('/');
    // Exactly one slash joins the parts: "/a/" plus "//b/c/" gives "/a/b/c". An empty or all-slash
    // subpath leaves a trailing "/".
    _path += "/";
    if (first != std::string::npos) {
        _path += subpath.substr(first, last - first + 1);
    }
    return *this;
}

void TSUri::checkPathSegment(const std::string& segment)
{
    // Rejects segments that would name no segment, the current directory or the parent directory.
    if (segment.empty() || segment == "." || segment == "..") {
        throw std::invalid_argument("Invalid path segment: \"" + segment + "\"");
    }
}

TSUri& TSUri::addPathSegment(const std::string& segment)
{
    checkPathSegment(segment);
    if (_path.empty() || _path.back() != '/') {
        _path += "/";
    }
    _path += encode(segment);
    return *this;
}

TSUri& TSUri::addQueryParameter(const std::string& name, const std::string& value)
{
    if (!_query.empty()) {
        _query += "&";
    }
    // Pairs are joined by '&', with name and value encoded separately.
    _query += encode(name) + "=" + encode(value);
    return *this;
}

std::string TSUri::encode(const std::string& text)
{
    // The general encoding, except that the data service takes the backtick as it is. In the
    // general encoding's output a "%" only ever starts an escape, so "%60" is the backtick's.
    std::string encoded = TUri::encoded(text);
    std::string result;
    result.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // Near the end compare looks at a shorter tail and simply does not match; i += 2 together
        // with the loop's ++i steps over all three characters.
        if (encoded.compare(i, 3, "%60") == 0) {
            result += '`';
            i += 2;
        } else {
            result += encoded[i];
        }
    }
    return result;
}

}  // namespace lumo
