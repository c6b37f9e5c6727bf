#pragma once

#include <cstdint>

namespace lumo::pellwire {

/// The error codes of the realtime connection: what the Pellwire client reports to its
/// connection observers (`onError`, `onFatalError`), to the result observer of a request
/// (`onFailed`) and to a notification context's observer (`onFatalError`), and what the
/// protocol exception carries. The numbers are fixed; 6 and 7 are never raised.
enum class Error : std::int32_t
{
    TRANSPORT_ERROR = 0,               ///< a non-fatal transport error, or a fatal one that is not about credentials
    TRANSPORT_CONNECTING_TIMEOUT = 1,  ///< the websocket was not established in time
    INIT_TIMEOUT = 2,                  ///< no reply to the session start in time
    UPDATE_TIMEOUT = 3,                ///< no reply to a token update in time
    MESSAGE_REQUEST_TIMEOUT = 4,       ///< no reply to an upstream request in time
    PUT_NOTIFICATION_CTX_TIMEOUT = 5,  ///< no reply to a put of a notification context in time
    DISCONNECTED = 8,                  ///< a pending request failed because the connection was lost
    STOPPED = 9,                       ///< the client has been stopped (or is in its final state)
    PARSE_ERROR = 10,                  ///< a received frame could not be parsed
    ENCODE_ERROR = 11,                 ///< a message could not be encoded
    REQUEST_FAILED = 12,               ///< an error status other than 401 and 404, or an error while reconnecting
    NOT_FOUND = 13,                    ///< the service answered 404
    UNAUTHORIZED = 14,                 ///< status 401, or an invalid token, certificate or authorisation
    NOTIFICATION_CTX_NOT_ADDED = 15,   ///< update or delete of a notification context that was never added
    NOTIFICATION_CTX_NO_MESSAGE_TYPES = 16,  ///< a notification context without message types
    INIT_ERROR = 17,                   ///< the session start failed
    UPDATE_ERROR = 18,                 ///< the token update failed or could not be sent
    SEND_EXCEPTION = 19,               ///< an exception while a message was being built or sent
};

}  // namespace lumo::pellwire
