#pragma once

// Takes a raw notification's envelope apart: the "orv_message_type" member names the type, the
// payload is the object without the envelope keys, re-serialised compactly with sorted keys.
//
// Stateless; one instance per worker thread. Text that is not JSON answers an empty payload
// (with a warning line); valid JSON that is not an object or lacks a string message type lets
// the JSON library's type error escape.

#include <memory>
#include <string>

#include "Common/Log.h"

namespace lumo {

class ITNPayload;

namespace notify {

extern const char* const MessageTypeKey;  ///< "orv_message_type"
extern const char* const MessageTypeId;   ///< "orv_message_id"

class IParser
{
public:
    virtual ~IParser() = default;
    virtual std::shared_ptr<ITNPayload> Parse(const std::string& text, std::string& messageType) = 0;
};

class JsonParserV3 : public TLLoggable, public IParser
{
public:
    explicit JsonParserV3(std::string logPrefix = "JsonParser");

    std::shared_ptr<ITNPayload> Parse(const std::string& text, std::string& messageType) override;
};

}  // namespace notify
}  // namespace lumo
