/*
 * Defines each Pellwire protocol string as a reference bound to a heap string that is never
 * deleted, so no destructor runs for it at exit. Constant initialisation order follows definition
 * order within this translation unit, which messages::METHODS relies on. Everything is read-only
 * after static initialisation.
 */
#include "Pellwire/Protocol/Constants.h"

// Every constant lives in this one file so that METHODS, which copies the method names, is initialised
// after them.

namespace lumo::pellwire {

const std::string& PROTOCOL_NAME = *new std::string("PELLWIRE");
const std::string& PROTOCOL_VERSION = *new std::string("V3.0");
const std::string& DEFAULT_PAYLOAD_TYPE = *new std::string("application/json");

namespace MethodKey {
// The order of these definitions is not the order of messages::METHODS. For example, REPLY comes
// fifth here but sits at index 8 there, so reordering this block leaves the numbering of METHODS
// unchanged.
const std::string& INIT = *new std::string("init");
const std::string& UPDATE = *new std::string("update");
const std::string& PING = *new std::string("ping");
const std::string& CLOSE = *new std::string("close");
const std::string& REPLY = *new std::string("reply");
const std::string& NOTIFICATION = *new std::string("notification");
const std::string& MESSAGE = *new std::string("message");
const std::string& PUT_NOTIFICATION_CTX = *new std::string("put_notification_ctx");
const std::string& DELETE_NOTIFICATION_CTX = *new std::string("delete_notification_ctx");
const std::string& CLIENT_UPDATE = *new std::string("client_update");
}  // namespace MethodKey

namespace Key {
const std::string& HTTP_STATUS = *new std::string("http_status");
// STATUS and STATUS_STATUS both hold "status", so comparing a key against either of them gives the
// same answer.
const std::string& STATUS = *new std::string("status");
const std::string& STATUS_CODE = *new std::string("code");
const std::string& STATUS_STATUS = *new std::string("status");
const std::string& STATUS_ERROR_CODE = *new std::string("errorCode");
const std::string& METHOD = *new std::string("method");
const std::string& REQUEST_ID = *new std::string("id");
const std::string& PAYLOAD_SIZE = *new std::string("payload_size");
const std::string& PAYLOAD_TYPE = *new std::string("payload_type");
// TOKEN, CONTINUATION_TOKEN and TWEAK_KEY are the keys that isSecretKey in LogMask.cpp masks.
// Changing their text changes which members are hidden in logs.
const std::string& TOKEN = *new std::string("token");
const std::string& CONTINUATION_TOKEN = *new std::string("continuation_token");
const std::string& CONTINUATION_TOKEN_STATUS = *new std::string("continuation_token_status");
const std::string& REISSUED = *new std::string("reissued");
const std::string& REISSUE_REASON = *new std::string("reissue_reason");
const std::string& REISSUE_MESSAGE = *new std::string("reissue_message");
const std::string& ACTIVE_GRANT = *new std::string("active_grant");
const std::string& HTTP_HEADERS = *new std::string("http_headers");
const std::string& MESSAGE_TYPE = *new std::string("message_type");
const std::string& NOTIFICATION_CTX_ID = *new std::string("notification_ctx_id");
const std::string& CLIENT_UPDATE_TYPE = *new std::string("client_update_type");
const std::string& HTTP_REQUEST = *new std::string("http_request");
const std::string& HTTP_REQUEST_HOST = *new std::string("host");
const std::string& HTTP_REQUEST_PATH = *new std::string("path");
const std::string& HTTP_REQUEST_PARAMS = *new std::string("params");
const std::string& HTTP_REQUEST_HEADERS = *new std::string("headers");
const std::string& CLIENT_METADATA = *new std::string("metadata");
// The client metadata keys are short abbreviations, while SDK_TYPE below is plain "type". Each
// text is what goes on the wire, so edit these only together with the peer.
const std::string& ENVIRONMENT_NAME = *new std::string("env");
const std::string& ENVIRONMENT_VERSION = *new std::string("envv");
const std::string& OS_NAME = *new std::string("os");
const std::string& OS_VERSION = *new std::string("osv");
const std::string& OS_ARCHITECTURE = *new std::string("osa");
const std::string& DEVICE_MODEL = *new std::string("dev");
const std::string& DEVICE_VENDOR = *new std::string("devv");
const std::string& DEVICE_TYPE = *new std::string("devt");
const std::string& SDK_NAME = *new std::string("sdk");
const std::string& SDK_VERSION = *new std::string("sdkv");
const std::string& SDK_TYPE = *new std::string("type");
const std::string& APPLICATION_NAME = *new std::string("app");
const std::string& APPLICATION_VERSION = *new std::string("appv");
const std::string& CAPABILITIES = *new std::string("capabilities");
const std::string& TWEAKS = *new std::string("tweaks");
const std::string& TWEAK_KEY = *new std::string("tweak_key");
}  // namespace Key

const std::string& DEFAULT_TWEAK_KEY = *new std::string("lumosync-3017");

namespace messages {
// Ten entries, one per MethodKey name. Adding a method means growing the size here and in the
// header. The elements are copies of the MethodKey strings, so comparing their addresses with a
// MethodKey reference never matches; compare by value. For example, METHODS[4] equals
// "notification" and METHODS[8] equals "reply".
const std::array<std::string, 10>& METHODS = *new std::array<std::string, 10>{
    MethodKey::INIT,         MethodKey::UPDATE,  MethodKey::PING,
    MethodKey::CLOSE,        MethodKey::NOTIFICATION, MethodKey::MESSAGE,
    MethodKey::PUT_NOTIFICATION_CTX, MethodKey::DELETE_NOTIFICATION_CTX, MethodKey::REPLY,
    MethodKey::CLIENT_UPDATE,
};
}  // namespace messages

}  // namespace lumo::pellwire
