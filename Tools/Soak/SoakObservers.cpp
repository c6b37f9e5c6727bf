#include "SoakObservers.h"

namespace lumo::soak {

nlohmann::json toJson(const std::shared_ptr<const ITSJsonObject>& object)
{
    return object ? nlohmann::json::parse(object->serialize(), nullptr, false) : nlohmann::json();
}

std::vector<std::string> ObserverBase::breaks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return breaks_;
}

TSSubscriptionState ObserverBase::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

long long ObserverBase::changesHeard() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
}

void ObserverBase::broke(const std::string& what)
{
    breaks_.push_back(name_ + ": " + what);
}

void ObserverBase::stateChanged(TSSubscriptionState state)
{
    // Receiving comes before every remote event, confirmed subscription or not: it says nothing
    // about where the subscription stands, so the last other state is kept.
    if (state == TSSubscriptionState::Receiving)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

// ---- chains ----

bool Chain::remote(const nlohmann::json& previous, const nlohmann::json& next)
{
    const bool inTurn = mayHold(previous);
    candidates_.assign(1, next);
    return inTurn;
}

bool Chain::mayHold(const nlohmann::json& data) const
{
    for (const auto& candidate : candidates_)
        if (candidate == data)
            return true;
    return false;
}

// ---- documents ----

void DocumentView::startFrom(const nlohmann::json& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = Chain(std::vector<nlohmann::json>{data});
}

bool DocumentView::mayHold(const nlohmann::json& data) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.mayHold(data);
}

void DocumentView::onRemoved(const TSEventContext&)
{
    std::lock_guard<std::mutex> lock(mutex_);
    broke("the document was reported removed");
}

void DocumentView::onUpdated(const TSEventContext& context, std::shared_ptr<const ITSJsonObject> data,
                             std::shared_ptr<const ITSJsonObject> previousData)
{
    const auto next = toJson(data);
    const auto previous = toJson(previousData);
    std::lock_guard<std::mutex> lock(mutex_);
    ++heard_;
    if (context.isLocal)
        data_.local(next);
    else if (!data_.remote(previous, next))
        broke("remote update from " + previous.dump() + " to " + next.dump() + " did not follow what was heard before");
}

// ---- lists and maps ----

std::vector<std::string> CollectionView::itemIds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : items_)
        ids.push_back(entry.first);
    return ids;
}

bool CollectionView::mayHold(const std::string& id, const nlohmann::json& data) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = items_.find(id);
    return found == items_.end() ? data.is_null() : found->second.mayHold(data);
}

bool CollectionView::mayHoldContext(const nlohmann::json& context) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return context_.mayHold(context);
}

void CollectionView::item(const TSEventContext& context, const std::string& id, const optional<nlohmann::json>& previous,
                          const nlohmann::json& next, const char* what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++heard_;
    auto& chain = items_.emplace(id, Chain()).first->second;
    if (context.isLocal)
        chain.local(next);
    else if (!previous)
        chain.remote(next);
    else if (!chain.remote(*previous, next))
        broke(std::string("remote ") + what + " of item " + id + " (from " + previous->dump() + " to " + next.dump() +
              ") did not follow what was heard before");
}

/// The previous data of an update: null is a state not known.
static optional<nlohmann::json> updatedFrom(const std::shared_ptr<const ITSJsonObject>& previousData)
{
    return previousData ? optional<nlohmann::json>(toJson(previousData)) : optional<nlohmann::json>();
}

void CollectionView::onItemAdded(const TSEventContext& context, std::shared_ptr<const ITSListItem> item)
{
    this->item(context, std::to_string(item->getIndex()), nlohmann::json(), toJson(item->getData()), "add");
}

void CollectionView::onItemAdded(const TSEventContext& context, std::shared_ptr<const ITSMapItem> item)
{
    this->item(context, item->getKey(), nlohmann::json(), toJson(item->getData()), "add");
}

void CollectionView::onItemRemoved(const TSEventContext& context, long long index,
                                   std::shared_ptr<const ITSJsonObject> data)
{
    item(context, std::to_string(index), toJson(data), nullptr, "removal");
}

void CollectionView::onItemRemoved(const TSEventContext& context, const std::string& key,
                                   std::shared_ptr<const ITSJsonObject> data)
{
    item(context, key, toJson(data), nullptr, "removal");
}

void CollectionView::onItemUpdated(const TSEventContext& context, std::shared_ptr<const ITSListItem> item,
                                   std::shared_ptr<const ITSJsonObject> previousData)
{
    this->item(context, std::to_string(item->getIndex()), updatedFrom(previousData), toJson(item->getData()), "update");
}

void CollectionView::onItemUpdated(const TSEventContext& context, std::shared_ptr<const ITSMapItem> item,
                                   std::shared_ptr<const ITSJsonObject> previousData)
{
    this->item(context, item->getKey(), updatedFrom(previousData), toJson(item->getData()), "update");
}

void CollectionView::onCollectionRemoved(const TSEventContext&)
{
    std::lock_guard<std::mutex> lock(mutex_);
    broke("the collection was reported removed");
}

void CollectionView::onContextUpdated(const TSEventContext& context, std::shared_ptr<const ITSContext> collectionContext,
                                      std::shared_ptr<const ITSJsonObject> previousData)
{
    const auto next = collectionContext ? toJson(collectionContext->getData()) : nlohmann::json();
    const auto previous = toJson(previousData);
    std::lock_guard<std::mutex> lock(mutex_);
    ++heard_;
    if (context.isLocal)
        context_.local(next);
    else if (!previousData)
        context_.remote(next);
    else if (!context_.remote(previous, next))
        broke("remote context update from " + previous.dump() + " to " + next.dump() +
              " did not follow what was heard before");
}

// ---- streams ----

void StreamView::onRemoved(const TSEventContext&)
{
    std::lock_guard<std::mutex> lock(mutex_);
    broke("the stream was reported removed");
}

void StreamView::onMessagePublished(const TSEventContext& context, std::shared_ptr<const ITSStreamMessage> message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++heard_;
    if (!messages_.insert({message->getSid(), context.isLocal}).second)
        broke("message " + message->getSid() + " heard twice as " + (context.isLocal ? "local" : "remote"));
}

}  // namespace lumo::soak
