/*
 * Parses notification text with the shared depth-limited reader, takes the message type out,
 * removes the type and id keys, and dumps the rest compactly as the payload.
 */
#include "Notify/JsonParserV3.h"

#include <nlohmann/json.hpp>

#include "Common/JsonText.h"
#include "HttpTransport/ITNPayload.h"

namespace lumo {
namespace notify {

const char* const MessageTypeKey = "orv_message_type";
const char* const MessageTypeId = "orv_message_id";

JsonParserV3::JsonParserV3(std::string logPrefix) : TLLoggable(std::move(logPrefix)) {}

std::shared_ptr<ITNPayload> JsonParserV3::Parse(const std::string& text, std::string& messageType)
{
    nlohmann::json root;
    try {
        root = parseJsonText(text);
    } catch (const nlohmann::json::parse_error&) {
        // Only parse errors are caught here; the out_of_range that a number too large for a double
        // raises goes to the caller.
        TLLog("JSON Parser", logObjectId(), TLLogLevel::warning, true, TLLog::DEFAULT_MAX_LENGTH) << "Can not parse message: " << text;
        return {};
    }

    // Non-const access: a missing key reads as null, which then fails the string conversion.
    messageType = root[MessageTypeKey].get<std::string>();
    // Reached only with an object root, because operator[] with a key throws for any other
    // non-null value; erasing an absent id removes nothing.
    root.erase(MessageTypeKey);
    root.erase(MessageTypeId);
    return std::make_shared<TNPayloadHelper<std::string>>(dumpJsonText(root));
}

}  // namespace notify
}  // namespace lumo
