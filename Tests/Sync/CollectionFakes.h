/*
 * Test observers that turn each collection or registry callback into one line of text so tests can
 * compare whole sequences of calls. RecordingCollection formats every collection callback through
 * the text helpers and add, which appends under the mutex and wakes any thread blocked in take.
 * take waits for a count of lines and then empties the buffer, while seen copies it and leaves it
 * in place. The flags make chosen callbacks throw after their line is stored, so the line stays
 * visible even when the exception escapes. RecordingRegistry logs the same way but has no wait.
 */
#pragma once

// A list or map as the collection requests see it: every call it receives, as one line of text.

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sync/ITSEntity.h"
#include "Sync/TSCollectionActivity.h"
#include "SyncFakes.h"

namespace lumo::sync_test {

// An empty optional prints as "-", so a missing value and an empty string look different in the
// log.
inline std::string text(const optional<std::string>& value)
{
    return value.has_value() ? *value : "-";
}

// A null pointer prints "-"; otherwise the object's own serialization is used, so formatting
// follows serialize().
inline std::string text(const std::shared_ptr<ITSJsonObject>& value)
{
    return value ? value->serialize() : "-";
}

// The index is checked first, so an id with both parts set prints as the index. For example, index
// 3 gives "#3", key "k" gives "'k'", and an id with neither gives "none".
inline std::string text(const TSItemId& id)
{
    if (id.index)
        return "#" + std::to_string(*id.index);
    if (id.key)
        return "'" + *id.key + "'";
    return "none";
}

/// Lines such as "added #0 url={"a":1} rev=1 event=1 expires=0"; request ids are kept apart in
/// `ids`, so that lines read the same whichever id a request drew.
class RecordingCollection : public ITSCollectionActivityObserver
{
public:
    // The line is stored before the optional throw, so the failed callback still shows up in
    // calls.
    void onErrorOccurred(int requestId, const TErrorInfo& error) override
    {
        add(requestId, "error " + std::to_string(error.status) + " " + std::to_string(error.code) + " " + error.message);
        if (throwOnError)
            throw std::runtime_error("object fails");
    }
    void onCollectionOpened(int requestId, const std::string& sid, const optional<std::string>& uniqueName,
                            const std::string& url, const std::string& itemsUrl, const std::string& contextUrl,
                            optional<std::shared_ptr<ITSJsonObject>> context, const std::string& revision,
                            const optional<std::string>& purpose, int lastEventId, const Items& items,
                            std::int64_t expirationDate) override
    {
        // For the context, "none" means the optional is empty and "-" means it holds a null
        // pointer.
        std::ostringstream line;
        line << "opened " << sid << " name=" << text(uniqueName) << " url=" << url << " items=" << itemsUrl
             << " context=" << contextUrl << " data=" << (context.has_value() ? text(*context) : "none")
             << " rev=" << revision << " purpose=" << text(purpose) << " event=" << lastEventId
             << " expires=" << expirationDate << " [" << itemsText(items) << "]";
        add(requestId, line.str());
        // Only this success callback checks throwOnSuccess; the item and context callbacks never
        // throw.
        if (throwOnSuccess)
            throw std::runtime_error("object fails");
    }
    void onCollectionItemAdded(int requestId, const TSItemId& itemId, const std::string& itemUrl,
                               std::shared_ptr<ITSJsonObject> data, const std::string& revision, int lastEventId,
                               std::int64_t expirationDate) override
    {
        add(requestId, item("added", itemId, itemUrl, data, revision, lastEventId, expirationDate));
    }
    void onCollectionItemUpdated(int requestId, const TSItemId& itemId, const std::string& itemUrl,
                                 std::shared_ptr<ITSJsonObject> data, const std::string& revision, int lastEventId,
                                 std::int64_t expirationDate) override
    {
        add(requestId, item("updated", itemId, itemUrl, data, revision, lastEventId, expirationDate));
    }
    void onCollectionItemStored(int requestId, const TSItemId& itemId, std::shared_ptr<ITSJsonObject> written) override
    {
        add(requestId, "stored " + text(itemId) + " " + text(written));
    }
    void onCollectionItemRemoved(int requestId, const TSItemId& itemId, int lastEventId) override
    {
        add(requestId, "item removed " + text(itemId) + " event=" + std::to_string(lastEventId));
    }
    void onItemRemovedAfterLostReply(int requestId, const TSItemId& itemId) override
    {
        add(requestId, "item removed after lost reply " + text(itemId));
    }
    void onCollectionItemMetadataUpdated(int requestId, const TSItemId& itemId, std::int64_t expirationDate) override
    {
        add(requestId, "item ttl " + text(itemId) + " expires=" + std::to_string(expirationDate));
    }
    void onCollectionContextFetched(int requestId, std::shared_ptr<ITSJsonObject> data, const std::string& revision,
                                    int lastEventId) override
    {
        add(requestId, "context fetched " + text(data) + " rev=" + revision + " event=" + std::to_string(lastEventId));
    }
    void onCollectionContextUpdated(int requestId, std::shared_ptr<ITSJsonObject> data, const std::string& revision,
                                    int lastEventId) override
    {
        add(requestId, "context updated " + text(data) + " rev=" + revision + " event=" + std::to_string(lastEventId));
    }
    void onCollectionItemsQueried(int requestId, const Items& items, TSQueryOrder order,
                                  const optional<std::string>& previousToken,
                                  const optional<std::string>& nextToken) override
    {
        // Any order other than Descending prints as "asc".
        add(requestId, std::string("queried ") + (order == TSQueryOrder::Descending ? "desc" : "asc") + " [" +
                           itemsText(items) + "] prev=" + text(previousToken) + " next=" + text(nextToken));
    }
    void onCollectionRemoved(int requestId) override { add(requestId, "removed"); }
    void onCollectionItemAddConflictOccurred(int requestId, const std::string& itemUrl) override
    {
        add(requestId, "conflict " + itemUrl);
    }
    void onMutationSucceeded(int requestId, const TSItemId& itemId, const std::string& itemUrl,
                             std::shared_ptr<ITSJsonObject> data, const std::string& revision, int lastEventId,
                             std::int64_t expirationDate) override
    {
        add(requestId, item("mutated", itemId, itemUrl, data, revision, lastEventId, expirationDate));
    }
    void onMutationNeedsRetry(int requestId) override { add(requestId, "mutation needs retry"); }
    void onMetadataUpdated(int requestId, std::int64_t expirationDate) override
    {
        add(requestId, "ttl expires=" + std::to_string(expirationDate));
    }

    // Entries are joined with single spaces. For example, one index-0 item with data {"v":0} at
    // revision ir5 gives "#0={"v":0}@ir5".
    static std::string itemsText(const Items& items)
    {
        std::string out;
        for (const auto& entry : items)
            out += (out.empty() ? "" : " ") + text(entry->itemId) + "=" + text(entry->data) + "@" + entry->revision;
        return out;
    }
    // Shared by the added, updated and mutated callbacks, so those three lines differ only in the
    // leading word.
    static std::string item(const char* what, const TSItemId& itemId, const std::string& itemUrl,
                            const std::shared_ptr<ITSJsonObject>& data, const std::string& revision, int lastEventId,
                            std::int64_t expirationDate)
    {
        return std::string(what) + " " + text(itemId) + " " + itemUrl + " " + text(data) + " rev=" + revision +
               " event=" + std::to_string(lastEventId) + " expires=" + std::to_string(expirationDate);
    }

    // The request id and the line are pushed together, so ids[i] belongs to calls[i].
    void add(int requestId, std::string line)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ids.push_back(requestId);
            calls.push_back(std::move(line));
        }
        // The notification happens after the lock is released, so a woken waiter can take the
        // mutex at once.
        changed.notify_all();
    }
    /// Waits until `count` calls have arrived in all, then hands them over.
    std::vector<std::string> take(std::size_t count, std::chrono::milliseconds timeout = EVENTUALLY)
    {
        // If the timeout runs out, whatever has arrived is returned, possibly fewer than count
        // lines; the caller must check the size.
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers lines that arrived before the wait began and any spurious wakeups.
        changed.wait_for(lock, timeout, [&] { return calls.size() >= count; });
        // Both buffers are emptied, so the next take counts from zero rather than from the running
        // total.
        ids.clear();
        return std::exchange(calls, {});
    }
    // Returns a copy and clears nothing, so a later take still sees these lines.
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    // Guards calls and ids; changed is signalled on each add.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::vector<int> ids;
    // These flags are read in callbacks without the mutex, which is why they are atomic.
    std::atomic<bool> throwOnSuccess{false};
    std::atomic<bool> throwOnError{false};
};

/// The object registry as the requests tell it of creations and opens.
class RecordingRegistry : public ITSEntityInstanceObserver
{
public:
    // The request id is ignored, and the line is stored before the optional throw.
    void onEntityCreated(int, const std::string& sid) override
    {
        add("created " + sid);
        if (throwOnCreate)
            throw std::runtime_error("registry fails");
    }
    void onEntityOpened(int, const std::string& sid) override { add("opened " + sid); }
    void onEntityRemoved(int, const std::string& sid) override { add("removed " + sid); }
    // There is no condition variable here, so tests read this log through seen rather than waiting
    // on it.
    void add(std::string line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(line));
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<std::string> calls;
    // Only onEntityCreated checks this flag.
    std::atomic<bool> throwOnCreate{false};
};

}  // namespace lumo::sync_test
