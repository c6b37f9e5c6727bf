#include "Pellwire/Protocol/Messages/Message.h"

#include <boost/throw_exception.hpp>

#include "Common/JsonText.h"
#include "Pellwire/Protocol/Exception.h"

namespace lumo::pellwire::messages {

namespace {

constexpr char CRLF[] = "\r\n";

void append(std::vector<char>& out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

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

    const std::string text = lumo::dumpJsonText(header);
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
