/*
 * Tests TSUri's parsing, its written-back form, its refusal of malformed text and the building of
 * paths and queries. Each test loops over a table of cases and names the failing input in its
 * message. Malformed input is expected to throw std::invalid_argument, except a port past 16 bits,
 * which throws std::out_of_range.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Sync/TSUri.h"

namespace lumo {
namespace {

TEST(TSUri, ParsesAndWritesBack)
{
    struct Case
    {
        const char* text;
        const char* written;
    } cases[] = {
        {"https://cds.example.com", "https://cds.example.com"},
        {"https://cds.example.com:443/v3", "https://cds.example.com/v3"},
        {"https://cds.example.com:8443/v3", "https://cds.example.com:8443/v3"},
        {"http://cds.example.com:80", "http://cds.example.com"},
        {"https://user:secret@a@cds.example.com:8443/p?q=1#frag", "https://cds.example.com:8443/p?q=1"},
        {"https://[::1]:8443/v3", "https://[::1]:8443/v3"},
        {"https://cds.example.com?x=1", "https://cds.example.com?x=1"},
    };
    for (const auto& c : cases) {
        // The written form drops a port equal to the scheme's default (443 for https, 80 for
        // http), the fragment, and everything up to the last '@' before the host, as the fifth
        // case shows.
        EXPECT_EQ(TSUri(c.text).getUri(), c.written) << c.text;
    }

    // Text without a scheme parses as a bare path. The query ends at '#' and keeps its
    // percent-encoding as given.
    const TSUri bare("/v3/Lists?x=%20#f");
    EXPECT_EQ(bare.scheme(), "");
    EXPECT_EQ(bare.path(), "/v3/Lists");
    EXPECT_EQ(bare.query(), "x=%20");
    // A colon after a slash does not mark a scheme, so the whole text stays the path.
    const TSUri noScheme("cds/v3:x");
    EXPECT_EQ(noScheme.scheme(), "");
    EXPECT_EQ(noScheme.path(), "cds/v3:x");
}

TEST(TSUri, RefusesMalformedText)
{
    struct Case
    {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "URI may not be empty!"},
        {"https:", "URI must be followed by authority or path"},
        {"https://[::1/v3", "unterminated IPv6 address"},
    };
    for (const auto& c : cases) {
        // Reaching ADD_FAILURE means the text parsed. Any other exception type escapes the catch
        // and fails the test.
        try {
            TSUri uri(c.text);
            ADD_FAILURE() << c.text << " parsed";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_THROW(TSUri("https://h:port"), std::invalid_argument);
    // A port beyond 16 bits must not wrap around to another port (65616 would become 80).
    EXPECT_THROW(TSUri("https://h:65616"), std::out_of_range);
}

TEST(TSUri, BuildsPathsAndQueries)
{
    struct Case
    {
        const char* base;
        const char* subpath;
        const char* path;
    } subpaths[] = {
        {"https://h", "/v3/Lists", "/v3/Lists"},
        {"https://h/", "/v3/Lists", "/v3/Lists"},
        {"https://h/a///", "v3/Lists/", "/a/v3/Lists"},
        {"https://h", "", "/"},
    };
    // Repeated and trailing slashes on either side collapse, and an empty subpath on a bare host
    // yields "/".
    for (const auto& c : subpaths) {
        EXPECT_EQ(TSUri(c.base).addSubpath(c.subpath).path(), c.path) << c.base << " + " << c.subpath;
    }

    EXPECT_EQ(TSUri("https://h").addPathSegment("ET1").path(), "/ET1");
    EXPECT_EQ(TSUri("https://h/").addPathSegment("ET1").path(), "/ET1");
    TSUri uri("https://h");
    uri.addSubpath("/v3/Maps").addPathSegment("a b/c").addPathSegment("\xc3\xa9`~-._!");
    uri.addQueryParameter("Include", "items").addQueryParameter("From", "a&b=c");
    // '/' and '!' in a segment are percent-encoded in lowercase hex, while '`', '~', '-', '.' and
    // '_' pass unchanged. In a query value, '&' and '=' are encoded.
    EXPECT_EQ(uri.getUri(), "https://h/v3/Maps/a%20b%2fc/%c3%a9`~-._%21?Include=items&From=a%26b%3dc");
}

TEST(TSUri, RefusesSegmentsThatNameNoOrAnotherResource)
{
    // "." and ".." are normalised away by servers (also when sent as %2e), and "" collapses;
    // each would address another resource than the one named.
    for (const char* segment : {"", ".", ".."}) {
        TSUri uri("https://h/v3/Lists");
        EXPECT_THROW(uri.addPathSegment(segment), std::invalid_argument) << '"' << segment << '"';
        // A refused segment leaves the path as it was.
        EXPECT_EQ(uri.path(), "/v3/Lists");
    }
    EXPECT_EQ(TSUri("https://h").addPathSegment("...").path(), "/...");
    // '%' itself is encoded, so "%2e" is sent as literal text and never acts as ".".
    EXPECT_EQ(TSUri("https://h").addPathSegment("%2e").path(), "/%252e");
}

}  // namespace
}  // namespace lumo
