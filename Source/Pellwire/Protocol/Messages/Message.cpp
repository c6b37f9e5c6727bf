/*
 * Holds the frame writer shared by every message kind. A subclass builds its JSON header, and
 * encode adds the id and payload fields and dumps the header to text. frame then lays out the
 * protocol line, the header and a zeroed payload slot, into which encode copies the payload bytes.
 */
#include "Pellwire/Protocol/Messages/Message.h"

#include <algorithm>

#include <boost/throw_exception.hpp>

#include "Common/JsonText.h"
#include "Pellwire/Protocol/Exception.h"

namespace lumo::pellwire::messages {

namespace {

constexpr char CRLF[] = "\r\n";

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

    // A subclass may set its own id; the stored id only fills a missing one.
    if (!header.contains(Key::REQUEST_ID))
        header[Key::REQUEST_ID] = id;

    const lumo::ITNPayload* bytes = nullptr;
    // A null payload pointer, a null byte buffer and a zero-size buffer all count as no payload,
    // so no payload fields and no trailing line end are written.
    if (payload && *payload && (*payload)->payload && (*payload)->payload->size() > 0)
        bytes = (*payload)->payload.get();

    if (bytes)
    {
        if (!header.contains(Key::PAYLOAD_TYPE))
            header[Key::PAYLOAD_TYPE] = (*payload)->type;
        if (!header.contains(Key::PAYLOAD_SIZE))
            header[Key::PAYLOAD_SIZE] = static_cast<std::int64_t>(bytes->size());
    }

    auto out = frame(lumo::dumpJsonText(header), bytes ? bytes->size() : 0);
    // Example: a 5-byte payload makes frame add 7 bytes; the copy starts 7 bytes before the end,
    // so the payload fills the slot and the final CRLF stays intact.
    if (bytes)
        std::copy(bytes->begin(), bytes->begin() + bytes->size(), out->end() - static_cast<std::ptrdiff_t>(bytes->size() + 2));
    return out;
}

lumo::TNRawBytesPtr Message::frame(std::string_view header, std::size_t payloadSize)
{
    // The length on the protocol line counts only the header text's bytes, not the line ends or
    // the payload.
    const std::string size = std::to_string(header.size());
    const std::string_view pieces[] = {PROTOCOL_NAME, " ", PROTOCOL_VERSION, " ", size, CRLF, header, CRLF};
    std::size_t total = payloadSize > 0 ? payloadSize + 2 : 0;
    for (const auto piece : pieces)
        total += piece.size();
    // Sized once and written in place: the payload's place is left for the caller to fill.
    auto out = std::make_shared<std::vector<char>>(total);
    char* cursor = out->data();
    for (const auto piece : pieces)
        cursor = std::copy(piece.begin(), piece.end(), cursor);
    // The payload's closing CRLF goes past the still-zero slot that encode fills afterwards.
    if (payloadSize > 0)
        std::copy(CRLF, CRLF + 2, cursor + payloadSize);
    return out;
}

}  // namespace lumo::pellwire::messages
