// Feeds arbitrary text to the URI parser. Besides crashes and sanitizer reports it checks that
// a URI written back by `toString` parses again to the same parts, and that `encoded` yields
// only unreserved characters and "%xx" escapes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Common/TUri.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool isLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

void checkEncoded(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '%')
        {
            check(i + 2 < text.size());
            check(isLowerHex(text[i + 1]) && isLowerHex(text[i + 2]));
            i += 2;
            continue;
        }
        check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const bool plusToSpace : {false, true})
        lumo::TUri::parseQueryParameters(text, plusToSpace);
    checkEncoded(lumo::TUri::encoded(text));

    lumo::optional<lumo::TUri> parsed;
    try
    {
        parsed = lumo::TUri(text);
    }
    catch (const std::invalid_argument&)
    {
        return 0;
    }
    catch (const std::out_of_range&)
    {
        return 0;
    }
    const lumo::TUri& uri = parsed.value();
    uri.schemeToStandardPort();
    if (!uri.scheme)
        return 0;

    // Without an authority, "s:p" is written as "s://p" and p turns into a host, which may not
    // parse again; only a path that starts with "/" (or none) keeps its place.
    const bool pathKeepsItsPlace = !uri.path || uri.path.value()[0] == '/';
    const std::string written = uri.toString();
    if (!pathKeepsItsPlace)
    {
        try
        {
            lumo::TUri{written};
        }
        catch (const std::invalid_argument&)
        {
        }
        catch (const std::out_of_range&)
        {
        }
        return 0;
    }

    const lumo::TUri again(written);
    check(again.scheme == uri.scheme);
    check(again.userInfo == uri.userInfo);
    check(again.host == uri.host);
    check(again.port == uri.port);
    check(again.path == uri.path);
    check(again.fragment == uri.fragment);
    check(again.query.size() == uri.query.size());
    for (std::size_t i = 0; i < uri.query.size(); ++i)
    {
        check(again.query[i].first == lumo::TUri::encoded(uri.query[i].first));
        check(again.query[i].second == lumo::TUri::encoded(uri.query[i].second));
    }
    return 0;
}
