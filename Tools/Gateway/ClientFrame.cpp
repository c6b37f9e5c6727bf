/*
 * Decodes a client's Pellwire frame into a FrameRecord on the gateway's side. decodeClientFrame
 * first runs readFrame, which checks the first line (protocol name, version, header size), cuts
 * out the JSON header and the payload, and fills in method, id, payload and payload type. A
 * "message" frame then goes to decodeUpstream and becomes an UpstreamRequest; a frame of any other
 * method is handed whole to the library's parser, and that parser's failure text becomes the
 * error. Failures inside are thrown as Rejected and caught only in decodeClientFrame, so the
 * record keeps whatever was filled in before the throw.
 */
#include "ClientFrame.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "Pellwire/Protocol/Exception.h"
#include "Pellwire/Protocol/Parser.h"

namespace lumo::gateway {

namespace {

// Nine digits allow at most 999,999,999. That keeps headerStart + headerSize + 2 in readFrame well
// inside a size_t, and keeps the value within the range of stoul.
constexpr std::size_t MAX_HEADER_DIGITS = 9;  // keeps the size far from overflowing

// A reason for refusing a frame, without the prefix: decodeClientFrame prepends "Can not parse
// incoming message. " when it catches one.
struct Rejected
{
    std::string text;
};

/// Runs the library's parser over a frame of a method it serves; the parser's text on failure.
std::string libraryParserError(const std::vector<char>& bytes)
{
    // The bytes are copied into a new shared vector because the parser takes a shared pointer. The
    // parsed message is discarded, since only success matters, and an empty string means the frame
    // was accepted. On failure the text stored under pellwire_message_xcp_info is preferred, and
    // boost's full diagnostic text is the fallback.
    try
    {
        lumo::pellwire::Parser::parse(std::make_shared<std::vector<char>>(bytes));
        return {};
    }
    catch (const lumo::pellwire::exception& e)
    {
        if (auto text = boost::get_error_info<lumo::pellwire::pellwire_message_xcp_info>(e))
            return *text;
        return boost::diagnostic_information(e);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

/// A "params" or "headers" member: names with a string or an array of strings each.
std::multimap<std::string, std::string> readPairs(const nlohmann::json& object, const char* key)
{
    // An absent or null member gives an empty multimap. Each array element becomes its own pair
    // under the same name, so {"a":["1","2"]} yields (a,1) and (a,2). A number, object or
    // non-string element rejects the whole frame.
    std::multimap<std::string, std::string> pairs;
    auto member = object.find(key);
    if (member == object.end() || member->is_null())
        return pairs;
    if (!member->is_object())
        throw Rejected{std::string("'") + key + "' must be an object"};
    for (const auto& [name, value] : member->items())
    {
        if (value.is_string())
            pairs.emplace(name, value.get<std::string>());
        else if (value.is_array())
            for (const auto& element : value)
            {
                if (!element.is_string())
                    throw Rejected{std::string("'") + key + "' values must be strings"};
                pairs.emplace(name, element.get<std::string>());
            }
        else
            throw Rejected{std::string("'") + key + "' values must be strings"};
    }
    return pairs;
}

std::string requiredString(const nlohmann::json& object, const char* key, const char* where)
{
    // A missing or non-string member throws with the key and the place, for example "Field 'host'
    // must exist for http_request".
    auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        throw Rejected{std::string("Field '") + key + "' must exist for " + where};
    return member->get<std::string>();
}

UpstreamRequest decodeUpstream(const FrameRecord& record)
{
    UpstreamRequest request;
    request.id = record.id;
    // active_grant is read from the top-level header, while host, path and method come from the
    // nested http_request object, which must itself be an object.
    request.activeGrant = requiredString(record.header, "active_grant", "message method");
    auto http = record.header.find("http_request");
    if (http == record.header.end() || !http->is_object())
        throw Rejected{"Field 'http_request' must exist for message method"};
    request.host = requiredString(*http, "host", "http_request");
    request.path = requiredString(*http, "path", "http_request");
    request.method = requiredString(*http, "method", "http_request");
    // The HTTP method must match one of these four exactly, including case, unlike the frame's own
    // method, which is compared without regard to case.
    static const char* const methods[] = {"GET", "POST", "PUT", "DELETE"};
    if (std::none_of(std::begin(methods), std::end(methods), [&](const char* m) { return request.method == m; }))
        throw Rejected{"Unknown HTTP method: " + request.method};
    request.params = readPairs(*http, "params");
    request.headers = readPairs(*http, "headers");
    request.payloadType = record.payloadType;
    // The payload goes across unchanged as the body, together with the type readFrame settled on.
    request.body = record.payload;
    return request;
}

/// Cuts the frame into first line, header and payload and reads the header, filling the record.
void readFrame(const std::vector<char>& bytes, FrameRecord& record)
{
    // A view, so the frame is not copied. For "PELLWIRE V3.0 42\r\n" firstBlank is 8, secondBlank
    // is 13 and sizeText is "42". Anything after a third blank stays in sizeText and fails the
    // digit check.
    const std::string_view frame(bytes.data(), bytes.size());
    const auto lineEnd = frame.find("\r\n");
    if (lineEnd == std::string_view::npos)
        throw Rejected{"New line symbol is not found."};
    const auto line = frame.substr(0, lineEnd);
    const auto firstBlank = line.find(' ');
    const auto secondBlank = firstBlank == std::string_view::npos ? firstBlank : line.find(' ', firstBlank + 1);
    if (secondBlank == std::string_view::npos)
        throw Rejected{"First line is incorrect."};
    // The protocol name and version are compared case-insensitively, so "pellwire v3.0" also
    // passes.
    if (!boost::iequals(line.substr(0, firstBlank), "PELLWIRE"))
        throw Rejected{"Protocol name is incorrect."};
    if (!boost::iequals(line.substr(firstBlank + 1, secondBlank - firstBlank - 1), "V3.0"))
        throw Rejected{"Version is incorrect."};
    const auto sizeText = line.substr(secondBlank + 1);
    if (sizeText.empty() || sizeText.size() > MAX_HEADER_DIGITS ||
        !std::all_of(sizeText.begin(), sizeText.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        throw Rejected{"Header size is incorrect."};
    const std::size_t headerSize = std::stoul(std::string(sizeText));
    const std::size_t headerStart = lineEnd + 2;
    // The header must end exactly where the size says, with CR LF right after it. With the line
    // above, lineEnd is 16 and headerStart is 18, so bytes 60 and 61 must be CR LF, the payload
    // section starts at 62, and the frame needs at least 62 bytes.
    if (frame.size() < headerStart + headerSize + 2 || frame.substr(headerStart + headerSize, 2) != "\r\n")
        throw Rejected{"Header size does not match the frame."};
    const auto payloadSection = frame.substr(headerStart + headerSize + 2);
    // The payload section is either empty or ends in a two-byte terminator that is cut off below,
    // so a single byte can be neither.
    if (payloadSection.size() == 1)
        throw Rejected{"Payload section is incorrect."};

    // Parsed with exceptions off. A discarded result is reset to null so the record never holds
    // the discarded marker.
    record.header = nlohmann::json::parse(frame.substr(headerStart, headerSize), nullptr, false);
    if (record.header.is_discarded())
    {
        record.header = nullptr;
        throw Rejected{"JSON header is not valid."};
    }
    if (!record.header.is_object())
        throw Rejected{"JSON header is not an object."};
    // method and id are taken only when they are strings; a missing or non-string one leaves the
    // field empty, which is rejected just below.
    if (auto method = record.header.find("method"); method != record.header.end() && method->is_string())
        record.method = method->get<std::string>();
    if (auto id = record.header.find("id"); id != record.header.end() && id->is_string())
        record.id = id->get<std::string>();
    if (record.method.empty() || record.id.empty())
        throw Rejected{"Fields 'method' and 'id' must exist."};

    if (!payloadSection.empty())
        record.payload = std::string(payloadSection.substr(0, payloadSection.size() - 2));
    auto size = record.header.find("payload_size");
    // A missing or non-integer payload_size counts as 0, so any non-empty payload must announce
    // its size. The comparison is against the payload with its terminator already removed.
    const long long announced = size != record.header.end() && size->is_number_integer() ? size->get<long long>() : 0;
    if (announced != static_cast<long long>(record.payload.size()))
        throw Rejected{"payload_size value is not equal to real payload size (" + std::to_string(announced) +
                       " != " + std::to_string(record.payload.size()) + ")"};
    if (!record.payload.empty())
    {
        auto type = record.header.find("payload_type");
        // payload_type defaults to application/json, and is set only when there is a payload at
        // all.
        record.payloadType = type != record.header.end() && type->is_string() ? type->get<std::string>()
                                                                                : "application/json";
    }
}

}  // namespace

FrameRecord decodeClientFrame(const std::vector<char>& bytes)
{
    FrameRecord record;
    // The size is set before decoding, so a rejected frame still reports how many bytes arrived.
    record.size = bytes.size();
    try
    {
        readFrame(bytes, record);
        // The method is compared case-insensitively, so "MESSAGE" is also decoded here rather than
        // by the library.
        if (boost::iequals(record.method, "message"))
            record.request = decodeUpstream(record);
        else
            record.error = libraryParserError(bytes);
    }
    catch (const Rejected& rejected)
    {
        record.error = "Can not parse incoming message. " + rejected.text;
    }
    catch (const std::exception& e)
    {
        // Any other std::exception, for example one thrown by a JSON access, gets the same prefix
        // with its what() text, which is how the function keeps from throwing.
        record.error = std::string("Can not parse incoming message. ") + e.what();
    }
    return record;
}

}  // namespace lumo::gateway
