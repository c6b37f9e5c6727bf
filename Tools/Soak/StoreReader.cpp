/*
 * Reads the gateway's stored documents and collections over a raw client session, for comparing
 * with what observers heard. The constructor starts a session and waits for its answer; get sends
 * one GET and waits for the reply with its id; document and collection build on get. A missing
 * reply, a non-200 status or an empty or unparsable body gives nullopt instead of throwing, except
 * at session start.
 */
#include "StoreReader.h"

#include "Common/UidGenerator.h"
#include "Pellwire/Protocol/Messages/Reply.h"

namespace lumo::soak {

namespace msg = lumo::pellwire::messages;

StoreReader::StoreReader(const gateway::RawClientOptions& options, std::chrono::milliseconds wait)
    : peer_(options), wait_(wait)
{
    const auto id = peer_.init("soak-reader");
    // Any message other than the answer to this session start is dropped.
    while (auto message = peer_.next(wait_))
        if (message->getId() == id)
            return;
    throw std::runtime_error("the gateway did not answer the store reader's session start");
}

std::optional<nlohmann::json> StoreReader::get(const std::string& path, const gateway::ClientPeer::Multimap& params)
{
    const gateway::ClientPeer::Multimap headers{
        {"Orvalo-Sync-Client-Info", R"({"sdk":"soak"})"},
        {"Orvalo-Request-Id", UidGenerator::getWithPrefix("RQ")},
        {"Content-Type", "application/json; charset=utf-8"}};
    const auto id = peer_.request(HttpMethod::GET, path, params, headers);
    while (auto message = peer_.next(wait_))
    {
        // Replies to other requests are skipped and lost.
        if (message->getId() != id)
            continue;
        const auto reply = std::dynamic_pointer_cast<msg::Reply>(message);
        if (!reply || !reply->getHttpStatus() || reply->getHttpStatus()->code != 200)
            return std::nullopt;
        const auto payload = reply->getPayload();
        if (!payload || !payload->payload)
            return std::nullopt;
        const std::string text(payload->payload->begin(), payload->payload->size());
        auto body = nlohmann::json::parse(text, nullptr, false);
        if (body.is_discarded())
            return std::nullopt;
        return body;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> StoreReader::document(const std::string& sid)
{
    auto body = get("/v3/Documents/" + sid);
    if (!body || !body->contains("data"))
        return std::nullopt;
    return (*body)["data"];
}

std::optional<StoreReader::Collection> StoreReader::collection(const std::string& kind, const std::string& sid)
{
    const std::string path = "/v3/" + kind + "/" + sid;
    auto body = get(path, {{"Include", "items"}});
    // Both requests are made before either result is checked; the context is asked for with
    // Metadata "map" or "list" by kind.
    auto context = get(path + "/Context", {{"Metadata", kind == "Maps" ? "map" : "list"}});
    if (!body || !context || !body->contains("items") || !(*body)["items"].is_array())
        return std::nullopt;
    Collection out;
    out.context = context->value("data", nlohmann::json::object());
    for (const auto& item : (*body)["items"])
    {
        // Map items are keyed by key, list items by index as text; a list item with no index is
        // keyed "-1".
        const std::string id = item.contains("key") ? item["key"].get<std::string>()
                                                    : std::to_string(item.value("index", -1LL));
        out.items[id] = item.value("data", nlohmann::json::object());
    }
    return out;
}

}  // namespace lumo::soak
