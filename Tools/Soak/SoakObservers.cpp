/*
 * Records what a soak client's document, collection and stream observers hear, and checks each
 * change as it arrives. Each callback turns the library's objects into JSON with toJson, takes the
 * observer's mutex, appends the change to the shared history through heard, and feeds one Chain
 * per document, item or context. A Chain returns a break text when a remote change starts from a
 * state heard earlier but not last, and broke stores it. Afterwards counts and endsAt let the
 * caller compare what was heard with what the store holds. reopened must run before the new
 * instance's first event, so that the gaps are in place.
 */
#include "SoakObservers.h"

#include <algorithm>

#include "CollectionStore.h"

namespace lumo::soak {

nlohmann::json toJson(const std::shared_ptr<const ITSJsonObject>& object)
{
    // parse is called with exceptions off, so serialized text that fails to parse comes back as a
    // discarded value instead of throwing.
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
    // Takes no lock because every caller already holds mutex_, which keeps breaks from different
    // callbacks in one order.
    breaks_.push_back(name_ + ": " + what);
}

std::vector<std::string> ObserverBase::history() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

void ObserverBase::heard(const std::string& part, const nlohmann::json& state)
{
    // Removals count too, and their history line ends in "null", e.g. "3 null" for list index 3.
    ++heard_;
    history_.push_back(part + " " + state.dump());
}

void ObserverBase::stateChanged(TSSubscriptionState state)
{
    // Receiving comes before every remote event, confirmed subscription or not: it says nothing
    // about where the subscription stands, so the last other state is kept.
    if (state == TSSubscriptionState::Receiving)
        return;
    // The lock is taken only after the Receiving filter, which needs no shared state.
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

// ---- chains ----

std::string Chain::heard(const optional<nlohmann::json>& previous, const nlohmann::json& next)
{
    // A change is judged only when its start is known, something was heard since the last gap, and
    // it starts elsewhere than the last state; e.g. with A then B heard, a remote change from A
    // breaks, one from B or from a never-heard C does not.
    std::string broke;
    // The first change heard after a gap may start from a state changed while nothing was told.
    if (previous && heard_.size() > gapAt_ && *previous != heard_.back() && wasHeard(*previous))
        broke = "heard a change from " + previous->dump() + " after " + heard_.back().dump();
    // The new state is stored even after a break, so the next change is judged from it.
    heard_.push_back(next);
    return broke;
}

std::map<std::string, int> Chain::counts() const
{
    std::map<std::string, int> out;
    // Null ("no such item") is not a stored state, so removals are left out; keys are the JSON
    // text, as the store keys its counts.
    for (const auto& state : heard_)
        if (!state.is_null())
            ++out[state.dump()];
    return out;
}

bool Chain::endsAt(const nlohmann::json& data) const
{
    // After a gap and before any new change, the last state is not known, so any data is accepted.
    if (gapped_ && heard_.size() == gapAt_)
        return true;
    // With nothing heard, any start state matches, e.g. for a collection's context both {} and
    // null.
    if (heard_.empty())
        return std::find(start_.begin(), start_.end(), data) != start_.end();
    return heard_.back() == data;
}

bool Chain::wasHeard(const nlohmann::json& data) const
{
    // Null counts as heard only if a removal was actually heard, not merely because it is a start
    // state.
    return std::find(heard_.begin(), heard_.end(), data) != heard_.end() ||
           (!data.is_null() && std::find(start_.begin(), start_.end(), data) != start_.end());
}

// ---- documents ----

void DocumentView::startFrom(const nlohmann::json& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The new chain drops all earlier states and starts from the opened data alone.
    data_ = Chain(std::vector<nlohmann::json>{data});
}

bool DocumentView::endsAt(const nlohmann::json& data) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.endsAt(data);
}

HeardCounts DocumentView::counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A document has one part, keyed by the empty string, matching the part given to heard.
    return {{"", data_.counts()}};
}

void DocumentView::onRemoved(const TSEventContext&)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Any removal report is a break; the chain is left as it was.
    broke("the document was reported removed");
}

void DocumentView::onUpdated(const TSEventContext& context, std::shared_ptr<const ITSJsonObject> data,
                             std::shared_ptr<const ITSJsonObject> previousData)
{
    const auto next = toJson(data);
    // A local update is not judged by where it starts, so its previous data is left unknown.
    const optional<nlohmann::json> previous = context.isLocal ? optional<nlohmann::json>() : toJson(previousData);
    std::lock_guard<std::mutex> lock(mutex_);
    heard("", next);
    const auto what = data_.heard(previous, next);
    if (!what.empty())
        broke(std::string(context.isLocal ? "local" : "remote") + " update: " + what);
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

bool CollectionView::endsAt(const std::string& id, const nlohmann::json& data) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = items_.find(id);
    // An item never heard of matches only null, unless the collection was reopened, when anything
    // is accepted.
    return found == items_.end() ? reopened_ || data.is_null() : found->second.endsAt(data);
}

bool CollectionView::contextEndsAt(const nlohmann::json& context) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return context_.endsAt(context);
}

HeardCounts CollectionView::counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    HeardCounts out;
    for (const auto& entry : items_)
        out[entry.first] = entry.second.counts();
    out[gateway::CollectionStore::CONTEXT_PART] = context_.counts();
    return out;
}

void CollectionView::reopened()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // reopened_ stays set, and only chains already present get a gap; items first heard of later
    // start from null.
    reopened_ = true;
    for (auto& entry : items_)
        entry.second.gap();
    context_.gap();
}

void CollectionView::item(const TSEventContext& context, const std::string& id, const optional<nlohmann::json>& previous,
                          const nlohmann::json& next)
{
    std::lock_guard<std::mutex> lock(mutex_);
    heard(id, next);
    // emplace keeps an existing chain; a new id gets the default chain, whose only start state is
    // null.
    const auto what = items_.emplace(id, Chain()).first->second.heard(context.isLocal ? optional<nlohmann::json>() : previous, next);
    if (!what.empty())
        broke(std::string(context.isLocal ? "local" : "remote") + " report on item " + id + ": " + what);
}

/// The previous data of an update: null is a state not known.
static optional<nlohmann::json> updatedFrom(const std::shared_ptr<const ITSJsonObject>& previousData)
{
    // An empty pointer means "not known" here, unlike a removal, where an empty pointer turns into
    // null, "no item".
    return previousData ? optional<nlohmann::json>(toJson(previousData)) : optional<nlohmann::json>();
}

void CollectionView::onItemAdded(const TSEventContext& context, std::shared_ptr<const ITSListItem> item)
{
    // An addition starts from null; a list item's id is its index as text, e.g. index 3 becomes
    // "3".
    this->item(context, std::to_string(item->getIndex()), nlohmann::json(), toJson(item->getData()));
}

void CollectionView::onItemAdded(const TSEventContext& context, std::shared_ptr<const ITSMapItem> item)
{
    this->item(context, item->getKey(), nlohmann::json(), toJson(item->getData()));
}

void CollectionView::onItemRemoved(const TSEventContext& context, long long index,
                                   std::shared_ptr<const ITSJsonObject> data)
{
    // A removal goes from the data it carries to null; nullptr converts to JSON null.
    item(context, std::to_string(index), toJson(data), nullptr);
}

void CollectionView::onItemRemoved(const TSEventContext& context, const std::string& key,
                                   std::shared_ptr<const ITSJsonObject> data)
{
    item(context, key, toJson(data), nullptr);
}

void CollectionView::onItemUpdated(const TSEventContext& context, std::shared_ptr<const ITSListItem> item,
                                   std::shared_ptr<const ITSJsonObject> previousData)
{
    this->item(context, std::to_string(item->getIndex()), updatedFrom(previousData), toJson(item->getData()));
}

void CollectionView::onItemUpdated(const TSEventContext& context, std::shared_ptr<const ITSMapItem> item,
                                   std::shared_ptr<const ITSJsonObject> previousData)
{
    this->item(context, item->getKey(), updatedFrom(previousData), toJson(item->getData()));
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
    // An empty previous pointer means "not known" for the context, not "no context".
    const optional<nlohmann::json> previous =
        context.isLocal || !previousData ? optional<nlohmann::json>() : toJson(previousData);
    std::lock_guard<std::mutex> lock(mutex_);
    heard(gateway::CollectionStore::CONTEXT_PART, next);
    const auto what = context_.heard(previous, next);
    if (!what.empty())
        broke(std::string(context.isLocal ? "local" : "remote") + " context update: " + what);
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
    // Every message is counted first; the set then catches a repeated SID.
    if (!messages_.insert(message->getSid()).second)
        broke("message " + message->getSid() + " heard twice, the second time as " +
              (context.isLocal ? "local" : "remote"));
}

}  // namespace lumo::soak
