#pragma once

#include <chrono>

namespace lumo {

/// Every fixed wait of the library (time-outs, back-off bounds, lifetimes) in one record.
///
/// The defaults are the values the library ships with. A `Timings` is handed in when the
/// top-level objects are built and passed down to whatever needs a wait; tests hand in a
/// shortened copy instead of waiting for a default. Nothing reads a wait from anywhere else.
///
/// Each subsystem keeps its waits in its own section below; add new fields to the section
/// of the subsystem that uses them.
struct Timings
{
    using ms = std::chrono::milliseconds;
    using seconds = std::chrono::seconds;

    /// Websocket transport.
    struct Websocket
    {
        ms resolveTimeout{60000};      ///< resolving the gateway's host name
        ms connectTimeout{60000};      ///< TCP connect with the TLS and upgrade handshakes
        ms readSilenceTimeout{43000};  ///< silence between two received messages
    } websocket;

    /// Pellwire client.
    struct Pellwire
    {
        ms transportConnectingTimeout{60000};  ///< reaching the gateway before giving up on an attempt
        ms replyTimeout{60000};                ///< default wait for the reply to a request sent at once
        ms deferredRequestTimeout{45000};      ///< wait in the queue for a connection before a request is cancelled
        ms forcedCloseTimeout{3000};           ///< longest wait for a close: the reply to ours, the gateway's close of an offloaded socket, the transport's report
        ms reconnectMinDelay{2000};            ///< smallest back-off delay between two connection attempts
        ms reconnectMaxDelay{120000};          ///< largest back-off delay between two connection attempts
        ms backoffDefaultMin{1000};            ///< server back-off without usable range: smallest delay
        ms backoffDefaultModulus{3000};        ///< server back-off without usable range: delays stay below this
    } pellwire;

    /// Notification registration.
    struct Notify
    {
        seconds notificationContextLifetime{172800};  ///< lifetime of the connection's notification context
        ms registrationRequestTimeout{60000};         ///< registration service requests
        ms registrationRetryMinDelay{2000};           ///< first retry of a failed registration
        ms registrationRetryMaxDelay{120000};         ///< largest retry delay of a failed registration
        ms queueDrainPollInterval{10};                ///< how often stopping the notification queue looks whether it has drained
    } notify;

    /// Sync service core.
    struct Sync
    {
        ms requestTimeout{60000};             ///< a data-service request's wait for its reply
        ms activityInitialDelay{0};           ///< an activity's first attempt after its start
        ms activityFirstRetryDelay{4000};     ///< an activity's second attempt; base of its exponential growth
        ms activityMaxRetryDelay{60000};      ///< cap of an activity's grown retry delay
        ms maxRetryPeriod{90000};             ///< an activity's retrying time when LUMOSyncMaxRetryPeriod is not set
        ms retryAfterFallback{4000};          ///< retry delay when the first answer's "Retry-After" is out of range
        seconds retryAfterMax{179};           ///< largest "Retry-After" honoured; longer ones get the fallback
        ms subscriptionInitialDelay{100};     ///< the subscription manager's first attempt after a change
        ms subscriptionFirstRetryDelay{4000};  ///< its second attempt; base of its Fibonacci growth
        ms subscriptionMaxRetryDelay{60000};  ///< cap of its grown retry delay
        ms subscriptionMaxRetryTime{15000};   ///< how long it retries one send before giving up
        ms subscriptionRestartDelay{30000};   ///< its pause after giving up, before it starts again
        ms subscriptionMaxRestartDelay{300000};  ///< cap of that pause, which doubles with each give-up in a row
        ms estimatedDeliveryTime{10000};      ///< expected delivery of subscription events until the service says otherwise
        ms streamMemoryLifetime{60000};       ///< an idle stream memory's life; the longest our message awaits its event in it
    } sync;
};

}  // namespace lumo
