#pragma once

// What each client's observers heard. A change reported as local completes this client's own
// operation and may be older than a remote change already reported (the object then keeps the
// newer state), so local reports only add to what the observer may hold. A remote change must
// start from something the observer may hold (its "previous" data, or no item for an added one);
// one heard twice or one missed before it breaks that, and the break is recorded. An update whose
// previous data is null starts from a state the object does not know (its cache held none, or a
// newer one a read had brought in), so only where it leads counts. At the end the store's state
// must be among what each observer may hold.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sync/ITSCollection.h"
#include "Sync/ITSDocument.h"
#include "Sync/ITSStream.h"

namespace lumo::soak {

/// The JSON of an object the library hands out; null for an empty pointer.
nlohmann::json toJson(const std::shared_ptr<const ITSJsonObject>& object);

/// What every observer shares: its name, its breaks and its subscription state.
class ObserverBase
{
public:
    explicit ObserverBase(std::string name) : name_(std::move(name)) {}

    std::vector<std::string> breaks() const;
    /// The last subscription state heard other than Receiving.
    TSSubscriptionState state() const;
    long long changesHeard() const;
    const std::string& name() const { return name_; }

protected:
    void broke(const std::string& what);  // caller holds mutex_
    void stateChanged(TSSubscriptionState state);

    mutable std::mutex mutex_;
    const std::string name_;
    std::vector<std::string> breaks_;
    TSSubscriptionState state_ = TSSubscriptionState::Unsubscribed;
    long long heard_ = 0;
};

/// What an observer may hold for one document, item or context: the data of the last remote
/// report and of the local reports since. Null stands for "no such item".
class Chain
{
public:
    explicit Chain(std::vector<nlohmann::json> start = {nlohmann::json()}) : candidates_(std::move(start)) {}
    /// A remote change from `previous` to `next`; false when `previous` is not among them.
    bool remote(const nlohmann::json& previous, const nlohmann::json& next);
    /// A remote change to `next` from a state not known.
    void remote(const nlohmann::json& next) { candidates_.assign(1, next); }
    void local(const nlohmann::json& next) { candidates_.push_back(next); }
    bool mayHold(const nlohmann::json& data) const;

private:
    std::vector<nlohmann::json> candidates_;
};

class DocumentView : public ObserverBase, public ITSDocumentObserver
{
public:
    using ObserverBase::ObserverBase;
    /// Starts the view from the data the document was opened with.
    void startFrom(const nlohmann::json& data);
    bool mayHold(const nlohmann::json& data) const;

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
    /// Whether the observer may hold `data` for the item (null: no such item).
    bool mayHold(const std::string& id, const nlohmann::json& data) const;
    bool mayHoldContext(const nlohmann::json& context) const;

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
              const nlohmann::json& next, const char* what);

    std::map<std::string, Chain> items_;
    // A context not read yet is reported as empty before its first change.
    Chain context_{std::vector<nlohmann::json>{nlohmann::json::object(), nlohmann::json()}};
};

/// A stream's messages by SID; a message heard twice as remote (or twice as local) is a break. The
/// publisher hears its own message once as local and once more as remote. Messages published
/// while the client is away are never replayed, so a missing one is not a break.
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
    std::set<std::pair<std::string, bool>> messages_;  // SID and whether reported as local
};

}  // namespace lumo::soak
