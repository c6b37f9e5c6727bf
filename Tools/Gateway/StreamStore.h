#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FrameRecord.h"

namespace lumo::gateway {

class SubscriptionService;

/// The message streams of the data service at "/v3/Streams": create (201; 409 on a unique name
/// in use), open by SID or unique name (200; 404 when missing or removed), time to live (200),
/// delete (204) and publish at the stream's messages url (201 {"sid"}). A publish sends
/// "stream_message_published" and a delete "stream_removed" through the subscription service to
/// every connection subscribed to the stream, the publisher's own included. Messages are not
/// kept, so nothing is ever replayed. Safe from any thread.
class StreamStore
{
public:
    static constexpr const char* PATH = "/v3/Streams";

    /// `events` must outlive the store.
    explicit StreamStore(SubscriptionService& events) : events_(events) {}

    UpstreamResponse handle(const UpstreamRequest& request, const std::vector<std::string>& segments);

private:
    struct Stream
    {
        std::string sid;
        std::string uniqueName;
        std::string expires;
        bool removed = false;
    };
    struct Event
    {
        std::string type;
        nlohmann::json body;
    };

    /// The answer, and the event to send once the store's lock is released.
    UpstreamResponse answer(const UpstreamRequest& request, const std::vector<std::string>& segments,
                            const nlohmann::json& body, std::vector<Event>& events);
    Stream* find(const std::string& sidOrUniqueName);

    SubscriptionService& events_;
    std::mutex mutex_;
    std::map<std::string, Stream> streams_;
    int nextStream_ = 0;
    long long nextMessage_ = 0;
};

}  // namespace lumo::gateway
