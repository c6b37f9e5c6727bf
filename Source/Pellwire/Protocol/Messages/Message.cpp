#include "Pellwire/Protocol/Messages/Message.h"

#include <boost/throw_exception.hpp>

#include "Pellwire/Protocol/Exception.h"

namespace lumo::pellwire::messages {

namespace {

constexpr char CRLF[] = "\r\n";

void append(std::vector<char>& out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// True when the JSON library writes `text` as it is between the quotes: printable ASCII without
// quote or backslash. Anything else (escapes, UTF-8 to check) is left to the library.
bool writtenAsIs(std::string_view text)
{
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\')
            return false;
    }
    return true;
}

void writeString(std::string& out, const std::string& text)
{
    if (!writtenAsIs(text))
    {
        out += nlohmann::json(text).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// Writes `value` byte for byte as `value.dump()` does (compact, members in key order, invalid UTF-8
// refused with the library's error), without the library's per-character writer for the plain text
// that headers are made of.
void writeJson(std::string& out, const nlohmann::json& value)
{
    using Type = nlohmann::json::value_t;
    switch (value.type())
    {
        case Type::object:
        {
            out += '{';
            bool first = true;
            for (auto it = value.cbegin(); it != value.cend(); ++it)
            {
                if (!first)
                    out += ',';
                first = false;
                writeString(out, it.key());
                out += ':';
                writeJson(out, it.value());
            }
            out += '}';
            return;
        }
        case Type::array:
        {
            out += '[';
            bool first = true;
            for (const auto& element : value)
            {
                if (!first)
                    out += ',';
                first = false;
                writeJson(out, element);
            }
            out += ']';
            return;
        }
        case Type::string:
            writeString(out, value.get_ref<const std::string&>());
            return;
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Type::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Type::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Type::null:
            out += "null";
            return;
        default:
            out += value.dump();
            return;
    }
}

}  // namespace

std::string writeHeader(const nlohmann::json& header)
{
    std::string text;
    text.reserve(256);
    writeJson(text, header);
    return text;
}

Message::Message(std::string_view id) : id(id) {}

const std::string& Message::getId() const
{
    return id;
}

TypedPayloadPtr Message::getPayload() const
{
    return {};
}

lumo::TNRawBytesPtr Message::encode(nlohmann::json header, lumo::optional<TypedPayloadPtr> payload) const
{
    if (header.empty())
    {
        BOOST_THROW_EXCEPTION(exception()
                              << pellwire_message_xcp_info("Can not encode message. At least one header must be present")
                              << pellwire_code_xcp_info(Error::ENCODE_ERROR));
    }

    if (!header.contains(Key::REQUEST_ID))
        header[Key::REQUEST_ID] = id;

    const lumo::ITNPayload* bytes = nullptr;
    if (payload && *payload && (*payload)->payload && (*payload)->payload->size() > 0)
        bytes = (*payload)->payload.get();

    if (bytes)
    {
        if (!header.contains(Key::PAYLOAD_TYPE))
            header[Key::PAYLOAD_TYPE] = (*payload)->type;
        if (!header.contains(Key::PAYLOAD_SIZE))
            header[Key::PAYLOAD_SIZE] = static_cast<std::int64_t>(bytes->size());
    }

    const std::string text = writeHeader(header);
    const std::string size = std::to_string(text.size());

    auto frame = std::make_shared<std::vector<char>>();
    frame->reserve(PROTOCOL_NAME.size() + PROTOCOL_VERSION.size() + size.size() + 4 + text.size() + 2 +
                   (bytes ? bytes->size() + 2 : 0));
    append(*frame, PROTOCOL_NAME);
    append(*frame, " ");
    append(*frame, PROTOCOL_VERSION);
    append(*frame, " ");
    append(*frame, size);
    append(*frame, CRLF);
    append(*frame, text);
    append(*frame, CRLF);
    if (bytes)
    {
        frame->insert(frame->end(), bytes->begin(), bytes->begin() + bytes->size());
        append(*frame, CRLF);
    }
    return frame;
}

}  // namespace lumo::pellwire::messages
