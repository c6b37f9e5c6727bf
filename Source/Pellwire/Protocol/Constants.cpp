#include "Pellwire/Protocol/Constants.h"

// Every constant lives in this one file so that METHODS, which copies the method names, is initialised
// after them.

namespace lumo::pellwire {

const std::string PROTOCOL_NAME = "PELLWIRE";
const std::string PROTOCOL_VERSION = "V3.0";
const std::string DEFAULT_PAYLOAD_TYPE = "application/json";

namespace MethodKey {
const std::string INIT = "init";
const std::string UPDATE = "update";
const std::string PING = "ping";
const std::string CLOSE = "close";
const std::string REPLY = "reply";
const std::string NOTIFICATION = "notification";
const std::string MESSAGE = "message";
const std::string PUT_NOTIFICATION_CTX = "put_notification_ctx";
const std::string DELETE_NOTIFICATION_CTX = "delete_notification_ctx";
const std::string CLIENT_UPDATE = "client_update";
}  // namespace MethodKey

namespace Key {
const std::string HTTP_STATUS = "http_status";
const std::string STATUS = "status";
const std::string STATUS_CODE = "code";
const std::string STATUS_STATUS = "status";
const std::string STATUS_ERROR_CODE = "errorCode";
const std::string METHOD = "method";
const std::string REQUEST_ID = "id";
const std::string PAYLOAD_SIZE = "payload_size";
const std::string PAYLOAD_TYPE = "payload_type";
const std::string TOKEN = "token";
const std::string CONTINUATION_TOKEN = "continuation_token";
const std::string CONTINUATION_TOKEN_STATUS = "continuation_token_status";
const std::string REISSUED = "reissued";
const std::string REISSUE_REASON = "reissue_reason";
const std::string REISSUE_MESSAGE = "reissue_message";
const std::string ACTIVE_GRANT = "active_grant";
const std::string HTTP_HEADERS = "http_headers";
const std::string MESSAGE_TYPE = "message_type";
const std::string NOTIFICATION_CTX_ID = "notification_ctx_id";
const std::string CLIENT_UPDATE_TYPE = "client_update_type";
const std::string HTTP_REQUEST = "http_request";
const std::string HTTP_REQUEST_HOST = "host";
const std::string HTTP_REQUEST_PATH = "path";
const std::string HTTP_REQUEST_PARAMS = "params";
const std::string HTTP_REQUEST_HEADERS = "headers";
const std::string CLIENT_METADATA = "metadata";
const std::string ENVIRONMENT_NAME = "env";
const std::string ENVIRONMENT_VERSION = "envv";
const std::string OS_NAME = "os";
const std::string OS_VERSION = "osv";
const std::string OS_ARCHITECTURE = "osa";
const std::string DEVICE_MODEL = "dev";
const std::string DEVICE_VENDOR = "devv";
const std::string DEVICE_TYPE = "devt";
const std::string SDK_NAME = "sdk";
const std::string SDK_VERSION = "sdkv";
const std::string SDK_TYPE = "type";
const std::string APPLICATION_NAME = "app";
const std::string APPLICATION_VERSION = "appv";
const std::string CAPABILITIES = "capabilities";
const std::string TWEAKS = "tweaks";
const std::string TWEAK_KEY = "tweak_key";
}  // namespace Key

const std::string DEFAULT_TWEAK_KEY = "lumosync-3017";

namespace messages {
const std::array<std::string, 10> METHODS = {
    MethodKey::INIT,         MethodKey::UPDATE,  MethodKey::PING,
    MethodKey::CLOSE,        MethodKey::NOTIFICATION, MethodKey::MESSAGE,
    MethodKey::PUT_NOTIFICATION_CTX, MethodKey::DELETE_NOTIFICATION_CTX, MethodKey::REPLY,
    MethodKey::CLIENT_UPDATE,
};
}  // namespace messages

}  // namespace lumo::pellwire
