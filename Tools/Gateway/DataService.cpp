/*
 * Emulates an upstream REST data service for the gateway's tests. `install` routes four path
 * prefixes to `handle`, which records every request together with the protocol violations `read`
 * finds in it. It then answers, in this order, from the scripted replies queued for that exact
 * method and path, from the in-memory document store, from the stream store, or from the
 * collections, and otherwise with a 404. Shared state is guarded by `mutex_`, and `changed_` wakes
 * `waitForRequests`. `documents` publishes removal and update events once `publishTo` has supplied
 * a `SubscriptionService`.
 */
#include "DataService.h"

#include <cstdio>
#include <ctime>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <nlohmann/json.hpp>

#include "Gateway.h"
#include "StreamStore.h"
#include "SubscriptionService.h"

namespace lumo::gateway {

namespace {

const char* const PATHS[] = {"/v3/Documents", "/v3/Streams", "/v3/Lists", "/v3/Maps"};

// Returns the value of a hex digit of either case, or -1 so that `percentDecode` can leave a
// malformed escape as it is.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts "RQ" followed by exactly 32 lowercase hex digits, 34 characters in all; uppercase hex
// digits are rejected.
bool isRequestId(const std::string& id)
{
    if (id.size() != 34 || id.compare(0, 2, "RQ") != 0)
        return false;
    for (std::size_t i = 2; i < id.size(); ++i)
        if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')))
            return false;
    return true;
}

std::string withBase(std::string text, const std::string& base)
{
    boost::replace_all(text, "{base}", base);
    return text;
}

}  // namespace

// Produces UTC time `ttl` seconds from now as ISO 8601 text ending in Z.
std::string DataService::expiry(int ttl)
{
    const std::time_t at = std::time(nullptr) + ttl;
    std::tm parts{};
    gmtime_r(&at, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

void DataService::keepDocuments()
{
    std::lock_guard<std::mutex> lock(mutex_);
    keepDocuments_ = true;
}

void DataService::publishTo(SubscriptionService& events)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_ = &events;
    collections_.publishTo(events);
}

// The next `count` requests that carry If-Match fail with 412 whatever their revision; requests
// without If-Match consume none.
void DataService::failPreconditions(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    forcedPreconditionFailures_ = count;
}

// Replaces any earlier stream store, so the streams it held are no longer reachable.
void DataService::keepStreams(SubscriptionService& events)
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_ = std::make_shared<StreamStore>(events);
}

// Called from `handle` under `mutex_`. The segments are ["v3","Documents"] for a create and
// ["v3","Documents", sid or unique name] otherwise. An empty body counts as {}, and one that fails
// to parse or is not an object gives 400.
UpstreamResponse DataService::documents(const UpstreamRequest& request, const DataRequest& read)
{
    const auto& segments = read.segments;
    const auto notFound = [] { return UpstreamResponse::error(404, "Not Found", 54100, "Document not found"); };
    const auto body = request.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object())
        return UpstreamResponse::error(400, "Bad Request", 54001, "Malformed request body");
    const auto answer = [&](unsigned code, const Document& document) {
        UpstreamResponse response;
        response.code = code;
        nlohmann::json out{{"sid", document.sid},
                           {"url", "https://" + request.host + "/v3/Documents/" + document.sid},
                           {"revision", std::to_string(document.revision)},
                           {"last_event_id", document.eventId},
                           {"data", document.data}};
        if (!document.uniqueName.empty())
            out["unique_name"] = document.uniqueName;
        if (!document.expires.empty())
            out["date_expires"] = document.expires;
        response.body = out.dump();
        return response;
    };
    // A positive integer ttl sets the expiry, zero or a negative value clears it, and an absent or
    // non-integer ttl leaves it unchanged.
    const auto applyTtl = [&](Document& document) {
        if (body.contains("ttl") && body["ttl"].is_number_integer())
            document.expires = body["ttl"].get<int>() > 0 ? expiry(body["ttl"].get<int>()) : std::string();
    };

    // Unique names are checked only against live documents, so the name of a removed document can
    // be reused.
    if (segments.size() == 2 && request.method == "POST") {
        Document document;
        if (body.contains("unique_name") && body["unique_name"].is_string()) {
            document.uniqueName = body["unique_name"].get<std::string>();
            for (const auto& [sid, other] : documents_)
                if (!other.removed && other.uniqueName == document.uniqueName)
                    return UpstreamResponse::error(409, "Conflict", 54301, "Unique name is in use already");
        }
        if (body.contains("data"))
            document.data = body["data"];
        applyTtl(document);
        // The counter is incremented before use, so the first document is "ET00000001".
        char sid[16];
        std::snprintf(sid, sizeof sid, "ET%08x", ++nextDocument_);
        document.sid = sid;
        stored_.stored(document.sid, "", document.data);
        return answer(201, documents_[document.sid] = document);
    }
    if (segments.size() != 3)
        return notFound();
    // Looks up by sid first, then by unique name among live documents. A removed document found by
    // sid gives 404 even when a live document bears that unique name.
    auto found = documents_.find(segments[2]);
    if (found == documents_.end())
        for (auto it = documents_.begin(); it != documents_.end(); ++it)
            if (!it->second.removed && it->second.uniqueName == segments[2])
                found = it;
    if (found == documents_.end() || found->second.removed)
        return notFound();
    auto& document = found->second;
    if (request.method == "GET")
        return answer(200, document);

    // A supplied If-Match must be the quoted revision, e.g. "\"3\"" for revision 3; without
    // If-Match any revision is accepted.
    const auto ifMatch = request.header("If-Match");
    if (ifMatch && (forcedPreconditionFailures_ > 0 || *ifMatch != "\"" + std::to_string(document.revision) + "\"")) {
        if (forcedPreconditionFailures_ > 0)
            --forcedPreconditionFailures_;
        return UpstreamResponse::error(412, "Precondition Failed", 54103, "The revision of the Document does not match");
    }
    // The document is marked removed rather than erased, so its sid stays taken and later lookups
    // give 404; the event id still advances and is published.
    if (request.method == "DELETE") {
        document.removed = true;
        ++document.eventId;
        if (events_)
            events_->publish(document.sid, "document_removed", {{"document_sid", document.sid}, {"id", document.eventId}},
                             document.eventId);
        UpstreamResponse response;
        response.code = 204;
        response.statusText = "No Content";
        return response;
    }
    // Any other method, such as PUT, gives 404.
    if (request.method != "POST")
        return notFound();
    // A ttl is applied even without data, but revision and event id advance only when data is
    // present.
    applyTtl(document);
    if (body.contains("data")) {
        document.data = body["data"];
        stored_.stored(document.sid, "", document.data);
        ++document.revision;
        ++document.eventId;
        if (events_)
            events_->publish(document.sid, "document_updated",
                             {{"document_sid", document.sid},
                              {"id", document.eventId},
                              {"document_revision", std::to_string(document.revision)},
                              {"document_data", document.data}},
                             document.eventId);
    }
    return answer(200, document);
}

void DataService::install(Gateway& gateway)
{
    // Every prefix goes to `handle`; the connection is not used.
    for (const char* path : PATHS)
        gateway.route(path, [this](const UpstreamRequest& request, Connection&) { return handle(request); });
}

// A script with a positive count answers that many times and is then dropped. With zero or less it
// stays at the front of its queue and answers every later request.
void DataService::script(const std::string& method, const std::string& path, DataAnswer answer, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[{method, path}].push_back(Script{std::move(answer), count});
}

void DataService::clearScripts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

// Prefers the document store's recorded states and falls back to the collections when it has none
// for `sid`.
StateCounts DataService::storedStates(const std::string& sid) const
{
    auto counts = stored_.of(sid);
    return counts.empty() ? collections_.storedStates(sid) : counts;
}

std::vector<DataRequest> DataService::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> DataService::violations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> all;
    for (const auto& request : requests_)
        for (const auto& violation : request.violations)
            all.push_back(request.method + " " + request.path + ": " + violation);
    return all;
}

// Counts every request recorded since the service began, not only those after the call.
bool DataService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Only well-formed escapes are decoded and '+' is kept: "a%2Fb" gives "a/b", while "%zz" and a
// trailing "%4" stay literal.
std::string DataService::percentDecode(const std::string& text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0)
        {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        }
        else
            decoded += text[i];
    }
    return decoded;
}

// Splits after the leading '/' and decodes each piece, so an encoded slash does not split.
// "/v3/Documents/ET1" gives ["v3","Documents","ET1"], a trailing '/' adds an empty last segment,
// and an empty path gives none.
DataRequest DataService::read(const UpstreamRequest& request)
{
    DataRequest data;
    data.method = request.method;
    data.path = request.path;
    data.headers = request.headers;
    data.body = request.body;
    std::size_t start = 1;
    while (start <= request.path.size())
    {
        const auto end = request.path.find('/', start);
        data.segments.push_back(percentDecode(request.path.substr(start, end == std::string::npos ? end : end - start)));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    for (const auto& [name, value] : request.params)
        data.query.emplace(percentDecode(name), percentDecode(value));

    auto& violations = data.violations;
    // Looks the name up as given, reports it when repeated, and uses the first value found.
    auto exactHeader = [&](const std::string& name) -> std::optional<std::string> {
        const auto found = request.headers.find(name);
        if (found == request.headers.end())
            return std::nullopt;
        if (request.headers.count(name) > 1)
            violations.push_back("repeated header " + name);
        return found->second;
    };
    const auto clientInfo = exactHeader("Orvalo-Sync-Client-Info");
    if (!clientInfo || !nlohmann::json::parse(*clientInfo, nullptr, false).is_object())
        violations.push_back("missing or malformed Orvalo-Sync-Client-Info");
    // `requestIds_` keeps every id for the service's whole life, so reusing an id on a retry is
    // reported.
    const auto requestId = exactHeader("Orvalo-Request-Id");
    if (!requestId || !isRequestId(*requestId))
        violations.push_back("missing or malformed Orvalo-Request-Id");
    else if (!requestIds_.insert(*requestId).second)
        violations.push_back("Orvalo-Request-Id used before: " + *requestId);
    // Content-Type is demanded on every request, GET and DELETE included.
    const auto contentType = exactHeader("Content-Type");
    if (!contentType || *contentType != "application/json; charset=utf-8")
        violations.push_back("Content-Type is not application/json; charset=utf-8");
    if (!request.body.empty())
    {
        if (request.method == "GET" || request.method == "DELETE")
            violations.push_back("a body on " + request.method);
        // Comparing the parsed body's `dump()` with the raw text requires compact output with keys
        // in nlohmann::json's default sorted order, so {"b":1,"a":2} is reported.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded() || body.dump() != request.body)
            violations.push_back("body is not compact JSON with sorted keys");
        else if (body.is_object() && body.contains("ttl") && body["ttl"] == -1)
            violations.push_back("ttl -1 in the body");
    }
    return data;
}

// `read` runs under the lock because it updates `requestIds_`. Waiters are notified after the lock
// is released.
UpstreamResponse DataService::handle(const UpstreamRequest& request)
{
    std::optional<DataAnswer> scripted;
    std::optional<UpstreamResponse> stored;
    std::shared_ptr<StreamStore> streams;
    std::vector<std::string> segments;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(read(request));
        auto found = scripts_.find({request.method, request.path});
        if (found != scripts_.end() && !found->second.empty())
        {
            auto& next = found->second.front();
            scripted = next.answer;
            if (next.count > 0 && --next.count == 0)
                found->second.pop_front();
        }
        else if (keepDocuments_ && boost::starts_with(request.path, "/v3/Documents"))
            stored = documents(request, requests_.back());
        else if (streams_ && boost::starts_with(request.path, StreamStore::PATH))
        {
            // The shared pointer is copied so the stream store stays alive while it handles the
            // request outside the lock, even if `keepStreams` replaces it meanwhile.
            streams = streams_;
            segments = requests_.back().segments;
        }
        else if (collections_.handles(request.path))
            stored = collections_.handle(request, requests_.back());
    }
    changed_.notify_all();
    if (streams)
        return streams->handle(request, segments);
    if (stored)
        return *stored;
    // A request no source answers is still recorded, then given 404 with code 20404.
    if (!scripted)
        return UpstreamResponse::error(404, "Not Found", 20404, "The requested resource " + request.path + " was not found");

    const std::string base = "https://" + request.host;
    UpstreamResponse response;
    response.code = scripted->status;
    // Only "OK" below 300 and "Error" otherwise; the scripted status text is not carried over.
    response.statusText = scripted->status < 300 ? "OK" : "Error";
    response.body = withBase(scripted->body, base);
    for (const auto& [name, value] : scripted->headers)
        response.headers.emplace(name, withBase(value, base));
    return response;
}

}  // namespace lumo::gateway
