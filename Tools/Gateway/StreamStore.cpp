/*
 * Serves in-memory stream endpoints. handle parses the body and, under the lock, lets answer
 * compute the response and collect events. It then publishes those events through the subscription
 * service once the lock is released. answer dispatches on segment count and method, and find
 * resolves a SID or unique name while skipping removed streams, which stay in the map. SIDs come
 * from two counters, formatted as a prefix plus at least eight hex digits.
 */
#include "StreamStore.h"

#include <cstdio>

#include "DataService.h"
#include "SubscriptionService.h"

namespace lumo::gateway {

namespace {

// The number is padded to at least eight lower-case hex digits; for example, sidOf("TO", 26) gives
// "TO0000001a".
std::string sidOf(const char* prefix, long long number)
{
    char sid[24];
    std::snprintf(sid, sizeof sid, "%s%08llx", prefix, number);
    return sid;
}

UpstreamResponse notFound()
{
    return UpstreamResponse::error(404, "Not Found", 54100, "Stream not found");
}

}  // namespace

StreamStore::Stream* StreamStore::find(const std::string& sidOrUniqueName)
{
    // An exact SID match decides on its own: a removed stream found by SID yields nullptr without
    // trying unique names. Otherwise a linear scan matches non-empty unique names.
    auto found = streams_.find(sidOrUniqueName);
    if (found != streams_.end())
        return found->second.removed ? nullptr : &found->second;
    for (auto& [sid, stream] : streams_)
        if (!stream.removed && !stream.uniqueName.empty() && stream.uniqueName == sidOrUniqueName)
            return &stream;
    return nullptr;
}

UpstreamResponse StreamStore::handle(const UpstreamRequest& request, const std::vector<std::string>& segments)
{
    // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
    // object and so gets 400. An empty body counts as {}.
    const auto body = request.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object())
        return UpstreamResponse::error(400, "Bad Request", 54001, "Malformed request body");
    std::vector<Event> events;
    UpstreamResponse response;
    {
        // answer runs under the lock, but publishing happens after it is released, so the
        // subscription service, with its own mutex and its sends, is never entered while this
        // store is locked.
        std::lock_guard<std::mutex> lock(mutex_);
        response = answer(request, segments, body, events);
    }
    for (auto& event : events) {
        // answer sets "stream_sid" on both event kinds it creates.
        const std::string sid = event.body["stream_sid"];
        events_.publish(sid, event.type, std::move(event.body));
    }
    return response;
}

UpstreamResponse StreamStore::answer(const UpstreamRequest& request, const std::vector<std::string>& segments,
                                     const nlohmann::json& body, std::vector<Event>& events)
{
    const auto describe = [&](unsigned code, const Stream& stream) {
        const std::string url = "https://" + request.host + PATH + "/" + stream.sid;
        nlohmann::json out{{"sid", stream.sid}, {"url", url}, {"links", {{"messages", url + "/Messages"}}}};
        out["unique_name"] = stream.uniqueName.empty() ? nlohmann::json() : nlohmann::json(stream.uniqueName);
        out["date_expires"] = stream.expires.empty() ? nlohmann::json() : nlohmann::json(stream.expires);
        UpstreamResponse response;
        response.code = code;
        response.statusText = code == 201 ? "Created" : "OK";
        response.body = out.dump();
        return response;
    };
    // Only an integer "ttl" has an effect: a positive one sets the expiry through
    // DataService::expiry, zero or negative clears it, and a missing or non-integer ttl leaves the
    // expiry as it was.
    const auto ttl = [&](Stream& stream) {
        if (body.contains("ttl") && body["ttl"].is_number_integer())
            stream.expires = body["ttl"].get<int>() > 0 ? DataService::expiry(body["ttl"].get<int>()) : std::string();
    };

    // segments: "v3", "Streams", [sid or unique name, ["Messages"]]
    if (segments.size() == 2 && request.method == "POST") {
        Stream stream;
        if (body.contains("unique_name") && body["unique_name"].is_string()) {
            stream.uniqueName = body["unique_name"].get<std::string>();
            // find skips removed streams, so a removed stream's unique name may be taken again.
            if (find(stream.uniqueName))
                return UpstreamResponse::error(409, "Conflict", 54301, "Unique name is in use already");
        }
        ttl(stream);
        // Pre-increment, so the first stream is "TO00000001".
        stream.sid = sidOf("TO", ++nextStream_);
        // Stores the stream, then describes the copy held in the map.
        return describe(201, streams_[stream.sid] = stream);
    }
    if (segments.size() < 3 || segments.size() > 4)
        return notFound();
    Stream* stream = find(segments[2]);
    if (!stream)
        return notFound();
    if (segments.size() == 4) {
        // The messages url accepts POST only; any other method there is a 404.
        if (segments[3] != "Messages" || request.method != "POST")
            return notFound();
        if (!body.contains("data") || !body["data"].is_object())
            return UpstreamResponse::error(400, "Bad Request", 54001, "Message data is missing");
        // Message SIDs count across all streams. Only the event is produced; the message itself is
        // not kept.
        const std::string messageSid = sidOf("TZ", ++nextMessage_);
        events.push_back({"stream_message_published",
                          {{"stream_sid", stream->sid}, {"message_sid", messageSid}, {"message_data", body["data"]}}});
        UpstreamResponse response;
        response.code = 201;
        response.statusText = "Created";
        response.body = nlohmann::json{{"sid", messageSid}}.dump();
        return response;
    }
    if (request.method == "GET")
        return describe(200, *stream);
    if (request.method == "DELETE") {
        // The stream is flagged rather than erased, so its SID is never reused and later lookups
        // of it return 404.
        stream->removed = true;
        events.push_back({"stream_removed", {{"stream_sid", stream->sid}}});
        UpstreamResponse response;
        response.code = 204;
        response.statusText = "No Content";
        return response;
    }
    // A POST to an existing stream changes only its ttl; a "unique_name" in the body is ignored.
    if (request.method == "POST") {
        ttl(*stream);
        return describe(200, *stream);
    }
    return notFound();
}

}  // namespace lumo::gateway
