#pragma once

#include <cstdint>
#include <string>

namespace lumo {

/// A data-service URI held as its parts, built up from a configured service address with a
/// sub-path, percent-encoded path segments and query parameters, and written back as text for
/// a request.
///
/// Parsing keeps path and query as written (nothing is decoded) and drops the fragment; the
/// user information is kept but never written back. Bad text makes the constructor throw
/// `std::invalid_argument` ("URI may not be empty!", "URI must be followed by authority or
/// path", "unterminated IPv6 address", or the port conversion's text) or `std::out_of_range`
/// for a port above 65535. `addPathSegment` refuses a segment that a server would read as
/// "no segment", "this folder" or "the parent folder" ("", ".", ".."): such a segment would
/// address another resource than the one named. A plain value without locks.
class TSUri
{
public:
    explicit TSUri(const std::string& text);

    /// Scheme, "://", host (an IPv6 host in brackets), ":port" unless it is the scheme's
    /// standard port, path, and "?query" when there is one.
    std::string getUri() const;

    /// Path := path without trailing "/", one "/", `subpath` without leading and trailing "/".
    /// The sub-path is a fixed text of the caller and is not encoded.
    TSUri& addSubpath(const std::string& subpath);
    /// Appends "/" (unless the path ends with one) and the encoded segment. Throws
    /// `std::invalid_argument` for "", "." and "..".
    TSUri& addPathSegment(const std::string& segment);
    /// Throws `std::invalid_argument` ("Invalid path segment: " and the quoted segment) for a
    /// segment that `addPathSegment` refuses; so names that must later travel as one can be
    /// refused when they are made.
    static void checkPathSegment(const std::string& segment);
    /// Appends "&" (unless the query is empty), the encoded name, "=" and the encoded value.
    TSUri& addQueryParameter(const std::string& name, const std::string& value);

    /// Every byte but ASCII letters, digits, "-", ".", "_", "~" and the backtick becomes "%xx"
    /// with lower-case hexadecimal digits.
    static std::string encode(const std::string& text);

    /// 80 for exactly "http", 443 for exactly "https", 0 otherwise.
    std::uint16_t schemeToStandardPort() const;

    const std::string& scheme() const { return _scheme; }
    const std::string& host() const { return _host; }
    const std::string& path() const { return _path; }
    const std::string& query() const { return _query; }
    std::uint16_t port() const { return _port; }

private:
    void parseAuthority(const std::string& authority);
    void parsePathAndQuery(const std::string& text);

    std::string _scheme;
    std::string _host;
    std::string _path;
    std::string _query;
    std::string _userInfo;
    std::uint16_t _port = 0;
    bool _ipv6Host = false;
};

}  // namespace lumo
