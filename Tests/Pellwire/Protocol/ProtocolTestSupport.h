/*
 * Converts between text and the byte buffers and typed payloads the protocol code uses, so tests
 * can write frames as strings and compare results as strings.
 */
#pragma once

// Small builders shared by the protocol tests.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HttpTransport/ITNPayload.h"
#include "Pellwire/Protocol/TypedPayload.h"

namespace lumo::pellwire::test {

inline TypedPayloadPtr typedPayload(const std::string& type, const std::string& bytes)
{
    return std::make_shared<TypedPayload>(TypedPayload{type, std::make_shared<TNPayloadHelper<std::string>>(bytes)});
}

inline std::string text(const TNRawBytesPtr& frame)
{
    return std::string(frame->begin(), frame->end());
}

inline TNRawBytesPtr bytes(std::string_view text)
{
    // The string_view carries its own length, so NUL bytes are copied too.
    return std::make_shared<std::vector<char>>(text.begin(), text.end());
}

inline std::string payloadText(const TypedPayloadPtr& payload)
{
    if (!payload || !payload->payload)
        return "<none>";
    return std::string(payload->payload->begin(), payload->payload->size());
}

}  // namespace lumo::pellwire::test
