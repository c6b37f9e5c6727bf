/*
 * Checks TUri: parsing text into optional parts and an ordered list of query pairs, the errors for
 * malformed text, and writing back through toString with encoding. It also checks the static
 * helpers parseQueryParameters and encoded, and the standard-port lookup.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Common/TUri.h"

namespace lumo {
namespace {

using Pairs = TUri::QueryParameters;

// Fails if the text parses, and compares what() when the given exception type is thrown; any other
// exception escapes to the test framework.
template <typename Exception>
void expectThrowWith(const std::string& text, const std::string& message)
{
    try
    {
        TUri uri(text);
        ADD_FAILURE() << '"' << text << "\" parsed";
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(e.what(), message) << text;
    }
}

TEST(UriTest, FullUriParsesIntoEveryPartAndWritesBack)
{
    const TUri uri("wss://u:p@h:8443/v3/Lists?a=b&c#f");
    EXPECT_EQ(uri.scheme.value(), "wss");
    EXPECT_EQ(uri.userInfo.value(), "u:p");
    EXPECT_EQ(uri.host.value(), "h");
    EXPECT_EQ(uri.port.value(), 8443);
    EXPECT_EQ(uri.path.value(), "/v3/Lists");
    // A key without "=" gets an empty value, which is written back as "c=".
    EXPECT_EQ(uri.query, (Pairs{{"a", "b"}, {"c", ""}}));
    // The fragment keeps its leading "#".
    EXPECT_EQ(uri.fragment.value(), "#f");
    EXPECT_EQ(uri.toString(), "wss://u:p@h:8443/v3/Lists?a=b&c=#f");
}

TEST(UriTest, PartsOfVariousShapes)
{
    // nullptr and -1 stand for an absent part.
    struct Case
    {
        const char* text;
        const char *scheme, *userInfo, *host;
        int port;
        const char* path;
        Pairs query;
        const char* fragment;
    };
    const Case cases[] = {
        {"https://[::1]:443/x", "https", nullptr, "::1", 443, "/x", {}, nullptr},
        {"http://[::1]junk/x", "http", nullptr, "::1", -1, "/x", {}, nullptr},
        {"ws://a@b@host:/p", "ws", "b", "host", -1, "/p", {}, nullptr},
        {"ws://:80", "ws", nullptr, nullptr, 80, nullptr, {}, nullptr},
        {"wss://", "wss", nullptr, nullptr, -1, nullptr, {}, nullptr},
        {"/v1/registrations?productId=x", nullptr, nullptr, nullptr, -1, "/v1/registrations", {{"productId", "x"}}, nullptr},
        {"host/path", nullptr, nullptr, nullptr, -1, "host/path", {}, nullptr},
        {"mailto:someone", "mailto", nullptr, nullptr, -1, "someone", {}, nullptr},
        {"?a=b=c&&d", nullptr, nullptr, nullptr, -1, nullptr, {{"a", "b=c"}, {"", ""}, {"d", ""}}, nullptr},
        {"s://h?x=1&#frag", "s", nullptr, "h", -1, nullptr, {{"x", "1"}}, "#frag"},
        {"s://h/p?a+b=c+d", "s", nullptr, "h", -1, "/p", {{"a+b", "c+d"}}, nullptr},
        {"#only", nullptr, nullptr, nullptr, -1, nullptr, {}, "#only"},
        {"./rel", nullptr, nullptr, nullptr, -1, "./rel", {}, nullptr},
    };
    // Maps nullptr to an empty optional so absent parts can be compared directly.
    const auto text = [](const char* part) { return part ? optional<std::string>(part) : optional<std::string>(); };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const TUri uri(c.text);
        EXPECT_EQ(uri.scheme, text(c.scheme));
        EXPECT_EQ(uri.userInfo, text(c.userInfo));
        EXPECT_EQ(uri.host, text(c.host));
        EXPECT_EQ(uri.port, c.port < 0 ? optional<std::uint16_t>() : optional<std::uint16_t>(c.port));
        EXPECT_EQ(uri.path, text(c.path));
        EXPECT_EQ(uri.query, c.query);
        EXPECT_EQ(uri.fragment, text(c.fragment));
    }
}

TEST(UriTest, MalformedTextThrows)
{
    expectThrowWith<std::invalid_argument>("", "URI may not be empty!");
    expectThrowWith<std::invalid_argument>("wss:", "URI scheme must be followed by authority or path");
    expectThrowWith<std::invalid_argument>("https://[::1/x", "unterminated IPv6 address");
    EXPECT_THROW(TUri("http://h:port/"), std::invalid_argument);
    // A port that does not fit 16 bits is refused rather than wrapped onto another port.
    EXPECT_THROW(TUri("http://h:65536/"), std::out_of_range);
    EXPECT_THROW(TUri("http://h:99999999999999999999999/"), std::out_of_range);
    // 65535 is the largest port accepted.
    EXPECT_EQ(TUri("http://h:65535/").port.value(), 65535);
}

TEST(UriTest, WritingBack)
{
    EXPECT_EQ(TUri("wss://").toString(), "wss://");
    // toString always writes "://" after the scheme, even when the text had only ":".
    EXPECT_EQ(TUri("mailto:someone").toString(), "mailto://someone");
    EXPECT_EQ(TUri("https://[::1]:443/x").toString(), "https://[::1]:443/x");
    // Query values are kept as written and encoded when written back.
    const TUri encodedValue("http://h/p?a=a%20b&k y=/");
    EXPECT_EQ(encodedValue.query, (Pairs{{"a", "a%20b"}, {"k y", "/"}}));
    // "%" becomes "%25", so "a%20b" is written as "a%2520b"; a space becomes "%20" and "/" becomes
    // "%2f".
    EXPECT_EQ(encodedValue.toString(), "http://h/p?a=a%2520b&k%20y=%2f");

    try
    {
        // toString requires a scheme; without one it throws the empty optional's error.
        TUri("/v1/registrations?productId=x").toString();
        ADD_FAILURE() << "a URI without scheme was written";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "bad optional access");
    }

    TUri changed("https://host");
    changed.path = std::string("/v1/registrations/RG1");
    changed.query.emplace_back("productId", "data_sync");
    EXPECT_EQ(changed.toString(), "https://host/v1/registrations/RG1?productId=data_sync");
}

TEST(UriTest, QueryParametersAndEncoding)
{
    // Empty text gives no pairs; a second argument of true turns "+" into a space, and false keeps
    // it.
    EXPECT_EQ(TUri::parseQueryParameters("", false), Pairs{});
    EXPECT_EQ(TUri::parseQueryParameters("a&", false), (Pairs{{"a", ""}}));
    EXPECT_EQ(TUri::parseQueryParameters("&", false), (Pairs{{"", ""}}));
    EXPECT_EQ(TUri::parseQueryParameters("a+b=c+d", true), (Pairs{{"a b", "c d"}}));
    EXPECT_EQ(TUri::parseQueryParameters("a+b=c+d", false), (Pairs{{"a+b", "c+d"}}));

    // Unreserved characters pass unchanged, and every other byte, including zero, becomes "%" and
    // two lowercase hex digits.
    EXPECT_EQ(TUri::encoded("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(TUri::encoded(" /\xc3\xa9"), "%20%2f%c3%a9");
    EXPECT_EQ(TUri::encoded(std::string("\0\x7f\xff", 3)), "%00%7f%ff");
}

TEST(UriTest, StandardPortOfScheme)
{
    EXPECT_EQ(TUri("http://h").schemeToStandardPort(), optional<std::uint16_t>(80));
    EXPECT_EQ(TUri("https://h").schemeToStandardPort(), optional<std::uint16_t>(443));
    // Only lower-case http and https map to a port; "HTTP", "wss" and a missing scheme give none.
    for (const char* text : {"HTTP://h", "wss://h", "/path"})
        EXPECT_FALSE(TUri(text).schemeToStandardPort()) << text;
}

}  // namespace
}  // namespace lumo
