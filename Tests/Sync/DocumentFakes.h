/*
 * Each callback of RecordingObserver becomes one text line, appended under its mutex so that calls
 * from pool and transport threads do not race; tests read the lines with seen, which copies and
 * can filter by prefix, or take, which also empties the list. await bounds a wait on a future by
 * EVENTUALLY.
 */
#pragma once

// What the document tests share: an observer that records every call as text, and a wait for
// an operation's result.

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Sync/TSDocument.h"
#include "SyncFakes.h"

namespace lumo::sync_test {

/// Every call as one line of text, e.g. "updated remote {"v":2} prev {"v":1}".
class RecordingObserver : public ITSDocumentObserver
{
public:
    void onOpened(std::shared_ptr<ITSDocument>) override { add("opened"); }
    void onRemoved(const TSEventContext& context) override { add(std::string("removed ") + where(context)); }
    void onUpdated(const TSEventContext& context, std::shared_ptr<const ITSJsonObject> data,
                   std::shared_ptr<const ITSJsonObject> previous) override
    {
        // A null data or previous object prints as "-", e.g. "updated local {"x":1} prev -" for a
        // local write.
        add(std::string("updated ") + where(context) + " " + (data ? data->serialize() : "-") + " prev " +
            (previous ? previous->serialize() : "-"));
        // The line is recorded before throwing, so a failing observer still shows up in the
        // recorded calls.
        if (throwOnUpdate)
            throw std::runtime_error("observer fails");
    }
    void onErrorOccurred(const TErrorInfo& error) override
    {
        add("error " + std::to_string(error.status) + " " + std::to_string(error.code) + " " + error.message);
    }
    void onSyncStateChanged(TSSubscriptionState state, const std::string& revision) override
    {
        // The state prints as its integer value, so Receiving-type states appear as e.g. "state 2
        // 1" with the revision after it.
        add("state " + std::to_string(static_cast<int>(state)) + " " + revision);
    }

    static const char* where(const TSEventContext& context) { return context.isLocal ? "local" : "remote"; }
    void add(std::string line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(line));
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The list is swapped for an empty one, so the next take returns only calls made after
        // this one.
        return std::exchange(calls, {});
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    /// The calls so far that start with `prefix`, e.g. "updated remote".
    std::vector<std::string> seen(const std::string& prefix)
    {
        std::vector<std::string> matching;
        // Filters a copy taken under the lock, so moving lines out leaves calls untouched and the
        // mutex is not held while matching.
        for (auto& line : seen())
            if (line.compare(0, prefix.size(), prefix) == 0)
                matching.push_back(std::move(line));
        return matching;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<bool> throwOnUpdate{false};
};

template <typename T>
T await(const future<T>& result)
{
    // Gives an empty optional when no answer came within EVENTUALLY.
    auto value = result.get(EVENTUALLY);
    EXPECT_TRUE(value.has_value()) << "no answer";
    // On a timeout the failure is recorded and a default T is returned, so the test goes on rather
    // than throwing.
    return value.has_value() ? *value : T{};
}

}  // namespace lumo::sync_test
