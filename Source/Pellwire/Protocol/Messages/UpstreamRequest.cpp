#include "Pellwire/Protocol/Messages/UpstreamRequest.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <stdexcept>
#include <iterator>
#include <vector>

#include "Common/JsonText.h"
#include "Common/Log.h"
#include "Pellwire/Protocol/LogMask.h"

namespace lumo::pellwire::messages {

namespace {

/// Appends the JSON object of a multimap as multimapWithDuplicatesToJson makes it: one member per
/// name in name order, a repeated name with the array of its values in their order.
void appendMultimap(std::string& out, const UpstreamRequest::Multimap& values)
{
    out += '{';
    for (auto it = values.begin(); it != values.end();)
    {
        const auto last = values.upper_bound(it->first);
        if (it != values.begin())
            out += ',';
        lumo::appendJsonString(out, it->first);
        out += ':';
        const bool repeated = std::next(it) != last;
        if (repeated)
            out += '[';
        for (auto value = it; value != last; ++value)
        {
            if (value != it)
                out += ',';
            lumo::appendJsonString(out, value->second);
        }
        if (repeated)
            out += ']';
        it = last;
    }
    out += '}';
}

/// The keys an object may have, in the order the JSON layer writes an object's members: sorted
/// once, so that writing an object compares no keys.
class KeyOrder
{
public:
    KeyOrder(std::initializer_list<const std::string*> keys) : keys(keys)
    {
        std::sort(this->keys.begin(), this->keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    }

    /// The place of `key`, which must be one of the keys given (the same object, not an equal text).
    std::size_t slot(const std::string& key) const
    {
        for (std::size_t i = 0; i < keys.size(); ++i)
        {
            if (keys[i] == &key)
                return i;
        }
        throw std::logic_error("Unknown key in a request header: " + key);
    }

    std::size_t size() const { return keys.size(); }
    const std::string& operator[](std::size_t i) const { return *keys[i]; }

private:
    std::vector<const std::string*> keys;
};

/// The text of a JSON object whose members are added in any order and written in key order, as
/// the JSON layer writes an object. The values are written one after another into one buffer, so
/// that an object costs one allocation however many members it has.
class ObjectText
{
public:
    explicit ObjectText(const KeyOrder& order) : order(order)
    {
        if (order.size() > members.size())
            throw std::logic_error("Too many keys for a request header object");
        values.reserve(256);
    }

    /// The text to append the new member's value to, until the next `add` or `appendTo`. Keys are
    /// the protocol's own names, plain ASCII, written as they are.
    std::string& add(const std::string& key)
    {
        closeLast();
        last = order.slot(key);
        members[last] = Member{true, values.size(), 0};
        return values;
    }

    void appendTo(std::string& out)
    {
        closeLast();
        // Sized first and then filled in place: `"key":value` per member, commas and braces.
        std::size_t size = 2;
        std::size_t written = 0;
        for (std::size_t i = 0; i < order.size(); ++i)
        {
            if (!members[i].present)
                continue;
            size += order[i].size() + 3 + members[i].length + (written++ != 0 ? 1 : 0);
        }
        const std::size_t start = out.size();
        out.resize(start + size);
        char* cursor = out.data() + start;
        *cursor++ = '{';
        bool first = true;
        for (std::size_t i = 0; i < order.size(); ++i)
        {
            if (!members[i].present)
                continue;
            if (!first)
                *cursor++ = ',';
            first = false;
            *cursor++ = '"';
            cursor = std::copy(order[i].begin(), order[i].end(), cursor);
            *cursor++ = '"';
            *cursor++ = ':';
            cursor = std::copy_n(values.data() + members[i].start, members[i].length, cursor);
        }
        *cursor = '}';
    }

private:
    struct Member
    {
        bool present;
        std::size_t start;
        std::size_t length;
    };

    void closeLast()
    {
        if (last < members.size())
            members[last].length = values.size() - members[last].start;
    }

    const KeyOrder& order;
    std::array<Member, 8> members{};
    std::size_t last = members.size();
    std::string values;
};

const KeyOrder& httpRequestKeys()
{
    // Never destroyed: a request may still be written while the program exits.
    static const auto* order = new KeyOrder{&Key::HTTP_REQUEST_HOST, &Key::HTTP_REQUEST_PATH, &Key::METHOD,
                                            &Key::HTTP_REQUEST_PARAMS, &Key::HTTP_REQUEST_HEADERS};
    return *order;
}

const KeyOrder& headerKeys()
{
    static const auto* order = new KeyOrder{&Key::METHOD,     &Key::ACTIVE_GRANT, &Key::HTTP_REQUEST,
                                            &Key::REQUEST_ID, &Key::PAYLOAD_TYPE, &Key::PAYLOAD_SIZE};
    return *order;
}

}  // namespace

std::string to_string(lumo::HttpMethod method)
{
    static const auto& POST = *new std::string("POST");
    static const auto& GET = *new std::string("GET");
    static const auto& PUT = *new std::string("PUT");
    static const auto& DELETE = *new std::string("DELETE");
    switch (method)
    {
        case lumo::HttpMethod::GET: return GET;
        case lumo::HttpMethod::PUT: return PUT;
        case lumo::HttpMethod::DELETE: return DELETE;
        default: return POST;
    }
}

UpstreamRequest::UpstreamRequest(std::shared_ptr<lumo::ITNHttpRequest> request, std::string activeGrant,
                                 std::string host, std::string path, lumo::HttpMethod httpMethod, Multimap params,
                                 Multimap headers, lumo::optional<std::string> payloadType, std::string_view id)
    : Message(id),
      request(std::move(request)),
      activeGrant(std::move(activeGrant)),
      host(std::move(host)),
      path(std::move(path)),
      httpMethod(httpMethod),
      params(std::move(params)),
      headers(std::move(headers)),
      payloadType(std::move(payloadType))
{
}

lumo::TNRawBytesPtr UpstreamRequest::encode() const
{
    auto& body = request->requestPayload();
    const long size = body.size();
    const bool logging = lumo::TLLog::enabled(lumo::TLLogLevel::info);
    if (logging)
        lumo::TLPlainLogLineHelper(lumo::TLLogLevel::info)("Message::encode", 0) << "Payload size " << size;

    // The header's text is written here directly, as the JSON layer would write the same object:
    // every request sends one, and building the JSON value first costs several times the writing.
    ObjectText httpRequest(httpRequestKeys());
    lumo::appendJsonString(httpRequest.add(Key::HTTP_REQUEST_HOST), host);
    lumo::appendJsonString(httpRequest.add(Key::HTTP_REQUEST_PATH), path);
    lumo::appendJsonString(httpRequest.add(Key::METHOD), to_string(httpMethod));
    if (!params.empty())
        appendMultimap(httpRequest.add(Key::HTTP_REQUEST_PARAMS), params);
    if (!headers.empty())
        appendMultimap(httpRequest.add(Key::HTTP_REQUEST_HEADERS), headers);

    ObjectText header(headerKeys());
    lumo::appendJsonString(header.add(Key::METHOD), MethodKey::MESSAGE);
    lumo::appendJsonString(header.add(Key::ACTIVE_GRANT), activeGrant);
    httpRequest.appendTo(header.add(Key::HTTP_REQUEST));
    lumo::appendJsonString(header.add(Key::REQUEST_ID), getId());
    if (size > 0)
    {
        lumo::appendJsonString(header.add(Key::PAYLOAD_TYPE), payloadType ? payloadType.value() : DEFAULT_PAYLOAD_TYPE);
        header.add(Key::PAYLOAD_SIZE) += std::to_string(size);
    }
    std::string text;
    text.reserve(512);
    header.appendTo(text);

    if (size < 1)
        return frame(text, 0);

    // The body is read straight into its place in the frame.
    auto out = frame(text, static_cast<std::size_t>(size));
    char* bytes = out->data() + out->size() - static_cast<std::size_t>(size) - 2;
    body.read(bytes, size);
    if (logging)
    {
        lumo::TLPlainLogLineHelper(lumo::TLLogLevel::info)("Message::encode", 0)
            << "Read Payload to string " << maskSecrets(std::string_view(bytes, static_cast<std::size_t>(size)));
    }
    return out;
}

MessageMethod UpstreamRequest::getMethod() const
{
    return MESSAGE;
}

}  // namespace lumo::pellwire::messages
