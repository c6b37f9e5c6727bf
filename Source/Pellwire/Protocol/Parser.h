#pragma once

// Turns one received Pellwire frame into the message object of its method, or rejects it.
//
// Rejections are the protocol exception (Exception.h) with Error::PARSE_ERROR, a text that
// begins "Can not parse incoming message. " and a copy of the whole frame. Other failures pass unchanged:
// the JSON library's type error for a header that is not an object, for an init's "metadata", a reply's
// "http_headers" or a status's "errorCode" of the wrong kind, and allocation failures. No read ever goes
// outside the frame, whatever it holds.
//
// Stateless: calls may run on any threads at once. The frame is never changed.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "HttpTransport/ITNPayload.h"
#include "Pellwire/Protocol/Messages/Message.h"
#include "Pellwire/Protocol/TypedPayload.h"

namespace lumo::pellwire {

/// The working state of one parse call.
struct ParseContext
{
    lumo::TNRawBytesPtr frame;
    std::shared_ptr<lumo::ITNPayload> payload;  ///< set when the frame has a payload section
    TypedPayloadPtr typedPayload;               ///< set when "payload_size" retains the payload
    std::string_view headerText;  ///< a stretch of the frame
    nlohmann::json header;
    std::string_view method;  ///< as sent (in `header`); empty until "method" and "id" have passed their tests
    std::string_view id;      ///< in `header`
};

/// Throws the protocol exception with `text`, Error::PARSE_ERROR and the context's whole frame.
[[noreturn]] void reportParseError(const ParseContext& context, const std::string& text);

class Parser
{
public:
    static std::shared_ptr<messages::Message> parse(const lumo::TNRawBytesPtr& frame);

    /// "Can not parse incoming message. Field '<field>' must exist for <method> method".
    [[noreturn]] static void reportMissingField(const ParseContext& context, const std::string& field);
    /// "Can not parse incoming message. '<field>' object is invalid (<reason>)".
    [[noreturn]] static void reportMalformedObject(const ParseContext& context, const std::string& reason,
                                                   const std::string& field);
};

}  // namespace lumo::pellwire
