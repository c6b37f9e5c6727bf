#pragma once

// The base of the ten Pellwire message classes and the frame writer that every encoder ends in.
//
// A message is immutable after construction, so any thread may encode it (the upstream request is the
// exception: its encoder reads the request's body stream). encode() returns a new frame; failures are
// exceptions: the protocol exception (Error::ENCODE_ERROR) for an empty header, the JSON library's type error
// for a header that is not an object or holds text that is not UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Common/TOptional.h"
#include "Pellwire/Protocol/Constants.h"
#include "Pellwire/Protocol/TypedPayload.h"

namespace lumo::pellwire::messages {

/// The method number of a message; indexes METHODS.
enum MessageMethod : std::int16_t
{
    INIT = 0,
    UPDATE = 1,
    PING = 2,
    CLOSE = 3,
    NOTIFICATION = 4,
    MESSAGE = 5,
    PUT_NOTIFICATION_CTX = 6,
    DELETE_NOTIFICATION_CTX = 7,
    REPLY = 8,
    CLIENT_UPDATE = 9,
};

class Message
{
public:
    explicit Message(std::string_view id);
    virtual ~Message() = default;

    /// The complete frame of the message.
    virtual lumo::TNRawBytesPtr encode() const = 0;
    virtual MessageMethod getMethod() const = 0;
    virtual const std::string& getId() const;
    /// The typed payload; empty unless the message kind carries one.
    virtual TypedPayloadPtr getPayload() const;

protected:
    /// The frame writer. Adds "id" (and "payload_type"/"payload_size" when the payload has bytes), each
    /// only when the header lacks it, and writes the frame layout. Throws the protocol exception with
    /// Error::ENCODE_ERROR when the header is null, an empty object or an empty array.
    lumo::TNRawBytesPtr encode(nlohmann::json header, lumo::optional<TypedPayloadPtr> payload) const;

    /// The frame layout around header text that is already JSON: the protocol line, the header and,
    /// when `payloadSize` is not 0, that many zero bytes for the payload and their line end. The
    /// payload's bytes start `payloadSize + 2` bytes before the frame's end.
    static lumo::TNRawBytesPtr frame(std::string_view header, std::size_t payloadSize);

private:
    const std::string id;
};

}  // namespace lumo::pellwire::messages
