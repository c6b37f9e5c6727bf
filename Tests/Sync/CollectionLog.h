/*
 * Turns each call a list or map observer receives into one line of text added through CallLog, so
 * tests can compare what the observers heard as vectors of strings. CollectionLog is a single
 * template, instantiated as ListLog and MapLog. It picks how an item's key is written by
 * overloading on the item type, and how a removed key is written by overloading on the key
 * argument. ScriptedMutator hands back a fixed answer from onApplied and keeps the serialized data
 * it was given, so a test can check both.
 */
#pragma once

// What the list and map tests share: observers that log every call as a line of text, and a
// mutator with a scripted answer.

#include <string>
#include <vector>

#include "ObjectFixture.h"
#include "Sync/ITSCollection.h"

namespace lumo::sync_test {

inline std::string dataText(const std::shared_ptr<const ITSJsonObject>& data)
{
    // An absent object is written as the word null, so a removal reported without data reads e.g.
    // "removed local 1 null".
    return data ? data->serialize() : "null";
}
// Used by onItemRemoved, which gets a bare key rather than an item: a list index 3 becomes "3" and
// a map key stays as it is.
inline std::string keyText(long long index)
{
    return std::to_string(index);
}
inline std::string keyText(const std::string& key)
{
    return key;
}

/// Every call as one line, e.g. "added local 1 {"v":1}" or "updated remote k {"v":2} was null".
template <typename Observer, typename Handle, typename Item, typename KeyArg>
class CollectionLog : public Observer, public CallLog
{
public:
    void onOpened(std::shared_ptr<Handle>) override { add("opened"); }
    void onItemAdded(const TSEventContext& context, std::shared_ptr<const Item> item) override
    {
        add(std::string("added ") + where(context) + " " + keyOf(*item) + " " + dataText(item->getData()));
    }
    void onItemUpdated(const TSEventContext& context, std::shared_ptr<const Item> item,
                       std::shared_ptr<const ITSJsonObject> previous) override
    {
        add(std::string("updated ") + where(context) + " " + keyOf(*item) + " " + dataText(item->getData()) + " was " +
            dataText(previous));
    }
    void onItemRemoved(const TSEventContext& context, KeyArg key, std::shared_ptr<const ITSJsonObject> data) override
    {
        add(std::string("removed ") + where(context) + " " + keyText(key) + " " + dataText(data));
    }
    void onCollectionRemoved(const TSEventContext& context) override { add(std::string("gone ") + where(context)); }
    void onContextUpdated(const TSEventContext& context, std::shared_ptr<const ITSContext> value,
                          std::shared_ptr<const ITSJsonObject> previous) override
    {
        add(std::string("context ") + where(context) + " " + dataText(value->getData()) + " was " + dataText(previous));
    }
    void onErrorOccurred(const TErrorInfo& error) override
    {
        add("error " + std::to_string(error.status) + " " + std::to_string(error.code));
    }
    // Only the Established state leaves a line; every other state is dropped, so logs show just
    // "established".
    void onSyncStateChanged(TSSubscriptionState state, std::string) override
    {
        if (state == TSSubscriptionState::Established)
            add("established");
    }

private:
    // Chosen by overload on the item type, so the same template writes a list item by its index
    // and a map item by its key.
    static std::string keyOf(const ITSListItem& item) { return std::to_string(item.getIndex()); }
    static std::string keyOf(const ITSMapItem& item) { return item.getKey(); }
};
using ListLog = CollectionLog<ITSListObserver, ITSList, ITSListItem, long long>;
using MapLog = CollectionLog<ITSMapObserver, ITSMap, ITSMapItem, const std::string&>;

/// Answers `onApplied` with `result` and records what it was given.
class ScriptedMutator : public ITSMutator
{
public:
    explicit ScriptedMutator(std::shared_ptr<ITSJsonObject> answer) : result(std::move(answer)) {}
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject> data) override
    {
        seen.push_back(dataText(data));
        return result;
    }
    // Public so a test can swap the answer between calls, e.g. to nullptr so that the mutator
    // answers nothing.
    std::shared_ptr<ITSJsonObject> result;
    std::vector<std::string> seen;
};

}  // namespace lumo::sync_test
