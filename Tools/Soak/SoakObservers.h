#pragma once

// What each client's observers heard. Each change is heard once, whoever made it: our own change
// by its reply (local) or by its event (remote), whichever came first; and an observer never
// hears a state older than one it heard. Every write carries data of its own, but a write whose
// reply was lost may be carried out twice, with two events of the same data; so how often each
// client heard each state (`HeardCounts`) is compared at the end with how often the store wrote
// it: one that heard a state more often than it was stored heard a change twice. A remote change
// from a state heard before but not last means the observer went back, and is recorded as a break
// at once. A remote change may start from a state the observer never heard (a read brought it in,
// or it was overtaken before it was told), so only where it leads counts then. A remote removal
// starts from the data it carries: its event's, or, told without its event, the last this client
// held of the item. At the end the last state each observer heard must be the store's. A list or
// map let go and opened again with the same observer leaves a gap: what changed meanwhile is never
// told, so the first change after it is not judged by where it starts, and the last state heard
// counts only once the new instance has told one.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sync/ITSCollection.h"
#include "Sync/ITSDocument.h"
#include "StoredStates.h"
#include "Sync/ITSStream.h"

namespace lumo::soak {

/// The JSON of an object the library hands out; null for an empty pointer.
nlohmann::json toJson(const std::shared_ptr<const ITSJsonObject>& object);

/// How often each state (by its JSON text) of each document, item (by id) or context was heard,
/// keyed as the gateway keys the states it stored.
using HeardCounts = gateway::StateCounts;

/// What every observer shares: its name, its breaks and its subscription state.
class ObserverBase
{
public:
    explicit ObserverBase(std::string name) : name_(std::move(name)) {}
    virtual ~ObserverBase() = default;

    std::vector<std::string> breaks() const;
    /// The last subscription state heard other than Receiving.
    TSSubscriptionState state() const;
    long long changesHeard() const;
    const std::string& name() const { return name_; }
    /// Nothing for an observer whose duplicates are checked as they come.
    virtual HeardCounts counts() const { return {}; }
    /// Every change heard, in order, as "<part> <state>": the part as `HeardCounts` keys it, the
    /// state's JSON text, "null" for an item removed.
    std::vector<std::string> history() const;

protected:
    void broke(const std::string& what);  // caller holds mutex_
    void heard(const std::string& part, const nlohmann::json& state);  // caller holds mutex_
    void stateChanged(TSSubscriptionState state);

    mutable std::mutex mutex_;
    const std::string name_;
    std::vector<std::string> breaks_;
    std::vector<std::string> history_;
    TSSubscriptionState state_ = TSSubscriptionState::Unsubscribed;
    long long heard_ = 0;
};

/// What an observer heard of one document, item or context: every state, the last one apart.
/// Null stands for "no such item"; before anything is heard the state is one of `start`.
class Chain
{
public:
    explicit Chain(std::vector<nlohmann::json> start = {nlohmann::json()}) : start_(std::move(start)) {}
    /// A change to `next`, from `previous` when that is known (a remote change); what it broke,
    /// empty when nothing.
    std::string heard(const optional<nlohmann::json>& previous, const nlohmann::json& next);
    /// Whether `data` is the last state heard; true while nothing was heard since a gap.
    bool endsAt(const nlohmann::json& data) const;
    /// Changes made from here back to the next one heard may never be told (the object was let go
    /// and opened again): the next change is not judged by where it starts, and until one is heard
    /// the last state is not known.
    void gap()
    {
        gapped_ = true;
        gapAt_ = heard_.size();
    }
    /// How often each state other than "no such item" was heard.
    std::map<std::string, int> counts() const;

private:
    bool wasHeard(const nlohmann::json& data) const;

    std::vector<nlohmann::json> start_;
    std::vector<nlohmann::json> heard_;  ///< in order, the last one last
    std::size_t gapAt_ = 0;              ///< how many were heard before the last gap
    bool gapped_ = false;
};

class DocumentView : public ObserverBase, public ITSDocumentObserver
{
public:
    using ObserverBase::ObserverBase;
    /// Starts the view from the data the document was opened with.
    void startFrom(const nlohmann::json& data);
    /// Whether the last state heard is `data`.
    bool endsAt(const nlohmann::json& data) const;
    HeardCounts counts() const override;

    void onOpened(std::shared_ptr<ITSDocument>) override {}
    void onRemoved(const TSEventContext&) override;
    void onUpdated(const TSEventContext& context, std::shared_ptr<const ITSJsonObject> data,
                   std::shared_ptr<const ITSJsonObject> previousData) override;
    void onErrorOccurred(const TErrorInfo&) override {}
    void onSyncStateChanged(TSSubscriptionState state, const std::string&) override { stateChanged(state); }

private:
    Chain data_;
};

/// The items of a list (by index) or map (by key) and the collection's context.
class CollectionView : public ObserverBase, public ITSListObserver, public ITSMapObserver
{
public:
    using ObserverBase::ObserverBase;
    /// Every item id heard of.
    std::vector<std::string> itemIds() const;
    /// Whether the last state heard of the item is `data` (null: no such item).
    bool endsAt(const std::string& id, const nlohmann::json& data) const;
    bool contextEndsAt(const nlohmann::json& context) const;
    /// By item id; the context's under `gateway::CollectionStore::CONTEXT_PART`.
    HeardCounts counts() const override;
    /// The collection was let go and opened again with this observer: what changed in between is
    /// never told, so every item's and the context's chain has a gap, and an item never heard of
    /// may hold anything. What the new instance tells is judged against everything heard before.
    void reopened();

    void onOpened(std::shared_ptr<ITSList>) override {}
    void onOpened(std::shared_ptr<ITSMap>) override {}
    void onItemAdded(const TSEventContext&, std::shared_ptr<const ITSListItem> item) override;
    void onItemAdded(const TSEventContext&, std::shared_ptr<const ITSMapItem> item) override;
    void onItemRemoved(const TSEventContext&, long long index, std::shared_ptr<const ITSJsonObject> data) override;
    void onItemRemoved(const TSEventContext&, const std::string& key, std::shared_ptr<const ITSJsonObject> data) override;
    void onItemUpdated(const TSEventContext&, std::shared_ptr<const ITSListItem> item,
                       std::shared_ptr<const ITSJsonObject> previousData) override;
    void onItemUpdated(const TSEventContext&, std::shared_ptr<const ITSMapItem> item,
                       std::shared_ptr<const ITSJsonObject> previousData) override;
    void onCollectionRemoved(const TSEventContext&) override;
    void onContextUpdated(const TSEventContext&, std::shared_ptr<const ITSContext> collectionContext,
                          std::shared_ptr<const ITSJsonObject> previousData) override;
    void onErrorOccurred(const TErrorInfo&) override {}
    void onSyncStateChanged(TSSubscriptionState state, std::string) override { stateChanged(state); }

private:
    /// One report on item `id`: from `previous` (null: no item; nothing: not known) to `next`
    /// (null: removed).
    void item(const TSEventContext& context, const std::string& id, const optional<nlohmann::json>& previous,
              const nlohmann::json& next);

    std::map<std::string, Chain> items_;
    bool reopened_ = false;
    // A context not read yet is reported as empty before its first change.
    Chain context_{std::vector<nlohmann::json>{nlohmann::json::object(), nlohmann::json()}};
};

/// A stream's messages by SID; a message heard twice, as local or remote, is a break. Messages
/// published while the client is away are never replayed, so a missing one is not a break.
class StreamView : public ObserverBase, public ITSStreamObserver
{
public:
    using ObserverBase::ObserverBase;
    void onOpened(std::shared_ptr<ITSStream>) override {}
    void onRemoved(const TSEventContext&) override;
    void onMessagePublished(const TSEventContext&, std::shared_ptr<const ITSStreamMessage> message) override;
    void onErrorOccurred(const TErrorInfo&) override {}
    void onSubscriptionChanged(TSSubscriptionState state) override { stateChanged(state); }

private:
    std::set<std::string> messages_;
};

}  // namespace lumo::soak
