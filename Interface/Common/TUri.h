#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/TOptional.h"

namespace lumo {

/// A URI split into its parts, and written back with its query percent-encoded.
///
/// A plain value without locks: the constructor fills the public fields and callers may change
/// them before `toString`. Nothing is decoded on parsing: path and query values are kept as
/// written, and the query is encoded when written back (so "a%20b" comes back as "a%2520b").
///
/// Malformed text makes the constructor throw `std::invalid_argument` ("URI may not be empty!",
/// "URI scheme must be followed by authority or path", "unterminated IPv6 address"), or the port
/// conversion's exception: `std::invalid_argument` when no number can be read, and
/// `std::out_of_range` for a port above 65535. `toString` throws "bad optional access" when
/// there is no scheme.
class TUri
{
public:
    using QueryParameters = std::vector<std::pair<std::string, std::string>>;

    explicit TUri(std::string_view text);

    /// The URI as text; an IPv6 host gets its brackets back.
    std::string toString() const;
    /// 80 for exactly "http", 443 for exactly "https", empty otherwise.
    optional<std::uint16_t> schemeToStandardPort() const noexcept;

    /// Every byte but ASCII letters, digits and "-._~" becomes "%xx" in lower-case hex.
    static std::string encoded(std::string_view text);
    /// The "&"-separated pairs of a query text, not decoded; "+" becomes a space on request.
    static QueryParameters parseQueryParameters(std::string_view text, bool plusToSpace);

    optional<std::string> scheme;
    optional<std::string> host;      ///< an IPv6 address without its brackets
    optional<std::string> path;      ///< with its leading "/" when there is one
    QueryParameters query;           ///< in text order, duplicates kept
    optional<std::string> fragment;  ///< with its leading "#"
    optional<std::string> userInfo;
    optional<std::uint16_t> port;

private:
    void parseAll(std::string_view text);
    void parseAuthority(const char*& cursor, const char* const& end);
    void parsePathAndQuery(const char*& cursor, const char* const& end);
    void parseHostAndPort(const char*& cursor, const char* const& end);
};

}  // namespace lumo
