#pragma once

// The Pellwire protocol's fixed texts: frame magic and version, the method names, the header keys and the
// default payload type. All are defined in one translation unit, in declaration order, during static
// initialisation, and only read afterwards; any thread may read them. They are never destroyed: a
// library thread still parsing or writing a frame while the program exits reads them intact.

#include <array>
#include <string>

namespace lumo::pellwire {

extern const std::string& PROTOCOL_NAME;         // "PELLWIRE"
extern const std::string& PROTOCOL_VERSION;      // "V3.0"
extern const std::string& DEFAULT_PAYLOAD_TYPE;  // "application/json"

namespace MethodKey {
extern const std::string& INIT;
extern const std::string& UPDATE;
extern const std::string& PING;
extern const std::string& CLOSE;
extern const std::string& REPLY;
extern const std::string& NOTIFICATION;
extern const std::string& MESSAGE;
extern const std::string& PUT_NOTIFICATION_CTX;
extern const std::string& DELETE_NOTIFICATION_CTX;
extern const std::string& CLIENT_UPDATE;
}  // namespace MethodKey

namespace Key {
extern const std::string& HTTP_STATUS;
extern const std::string& STATUS;
extern const std::string& STATUS_CODE;
extern const std::string& STATUS_STATUS;
extern const std::string& STATUS_ERROR_CODE;
extern const std::string& METHOD;
extern const std::string& REQUEST_ID;
extern const std::string& PAYLOAD_SIZE;
extern const std::string& PAYLOAD_TYPE;
extern const std::string& TOKEN;
extern const std::string& CONTINUATION_TOKEN;
extern const std::string& CONTINUATION_TOKEN_STATUS;
extern const std::string& REISSUED;
extern const std::string& REISSUE_REASON;
extern const std::string& REISSUE_MESSAGE;
extern const std::string& ACTIVE_GRANT;
extern const std::string& HTTP_HEADERS;
extern const std::string& MESSAGE_TYPE;
extern const std::string& NOTIFICATION_CTX_ID;
extern const std::string& CLIENT_UPDATE_TYPE;
extern const std::string& HTTP_REQUEST;
extern const std::string& HTTP_REQUEST_HOST;
extern const std::string& HTTP_REQUEST_PATH;
extern const std::string& HTTP_REQUEST_PARAMS;
extern const std::string& HTTP_REQUEST_HEADERS;
extern const std::string& CLIENT_METADATA;
extern const std::string& ENVIRONMENT_NAME;
extern const std::string& ENVIRONMENT_VERSION;
extern const std::string& OS_NAME;
extern const std::string& OS_VERSION;
extern const std::string& OS_ARCHITECTURE;
extern const std::string& DEVICE_MODEL;
extern const std::string& DEVICE_VENDOR;
extern const std::string& DEVICE_TYPE;
extern const std::string& SDK_NAME;
extern const std::string& SDK_VERSION;
extern const std::string& SDK_TYPE;
extern const std::string& APPLICATION_NAME;
extern const std::string& APPLICATION_VERSION;
extern const std::string& CAPABILITIES;
extern const std::string& TWEAKS;
extern const std::string& TWEAK_KEY;
}  // namespace Key

// The access string that an init adds under "tweak_key" to non-empty tweaks. It is a key of the library,
// so it is read from the configuration setting TWEAK_KEY_SETTING; DEFAULT_TWEAK_KEY applies when the
// setting is absent.
inline constexpr char TWEAK_KEY_SETTING[] = "LUMOPellwireTweakKey";
extern const std::string& DEFAULT_TWEAK_KEY;

namespace messages {
// The method names in method-number order (see MessageMethod), for log lines.
extern const std::array<std::string, 10>& METHODS;
}  // namespace messages

}  // namespace lumo::pellwire
