#pragma once

// The bridges between an open object's core observer calls, which come on core threads, and the
// application's delegate, whose messages are all posted to the main queue.

#import <Foundation/Foundation.h>

#import "ObjectAnchor.h"
#import "Retained.h"
#import "ZELDocument.h"
#import "ZELList.h"
#import "ZELMap.h"
#import "ZELStream.h"

#include "Sync/ITSCollection.h"
#include "Sync/ITSDocument.h"
#include "Sync/ITSStream.h"

#include <memory>
#include <mutex>
#include <string>

namespace lumo::platform {

/// What every bridge keeps: the delegate (not retained: the application keeps it alive while it
/// keeps the wrapper) and the way to its wrapper, through the wrapper's anchor, which the wrapper
/// clears when it goes. Once the wrapper is gone the application may have freed the delegate too,
/// so from then on the bridge touches nothing of the delegate and posts nothing.
class BridgeTargets
{
public:
    /// What one delivery holds while it looks at the delegate and posts its message: one retain of
    /// the wrapper and one of the delegate, taken together, given back the wrapper first. As long as
    /// the wrapper lives a callback can still take the delegate through it, so the delegate must
    /// outlive every reference to the wrapper that came with one to the delegate. The delegate's
    /// retain is given back on the main queue unless already on the main thread, so that an
    /// application's delegate is not deallocated on a library thread; this is not decided by its
    /// retain count, which other holders and the application change meanwhile. Moves, never copies.
    class Hold
    {
    public:
        /// Nothing held; `gone`: the wrapper's last reference went.
        explicit Hold(bool gone = false)
            : gone_(gone)
        {
        }
        /// Takes over one retain of each (nil: none).
        Hold(id wrapper, id delegate)
            : wrapper_(wrapper)
            , delegate_(delegate)
        {
        }
        Hold(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;
        ~Hold() { giveBack(); }

        /// nil before binding and once gone.
        id wrapper() const { return wrapper_; }
        /// nil once gone.
        id delegate() const { return delegate_; }
        bool gone() const { return gone_; }

    private:
        void giveBack();

        id wrapper_ = nil;
        id delegate_ = nil;
        bool gone_ = false;
    };

    explicit BridgeTargets(id target)
        : target_(target)
    {
    }

    /// The delegate as given, not retained: only compared with nil; messaged only through a hold.
    id target() const { return target_; }
    /// Binds the wrapper that the open call answered with; not retained. nil ends the bridge (its
    /// open failed): it then counts as gone.
    void setWrapper(ZELAnchoredObject* wrapper);
    /// The bound wrapper and the delegate, retained together under the wrapper's anchor lock, which
    /// its last release decides under: the delegate is retained only while the wrapper lives, and
    /// so while the application, or a hold of the library taken the same way, keeps it alive. Once
    /// the wrapper is gone, neither and `gone`. Before binding, the delegate alone: the open call
    /// has not answered, so the application has no wrapper to let go of yet.
    Hold hold();

private:
    const id target_;
    std::mutex mutex_;
    bool bound_ = false;
    std::weak_ptr<ObjectAnchor> wrapper_;
};

}  // namespace lumo::platform

class ZELDocumentObserver : public lumo::ITSDocumentObserver
{
public:
    explicit ZELDocumentObserver(id target)
        : targets_(target)
    {
    }

    /// Binds the wrapper that the open call answered with; not retained; nil when the open failed.
    void setPlatformDocument(ZELDocument* document);

    void onOpened(std::shared_ptr<lumo::ITSDocument> document) override;
    void onRemoved(const lumo::TSEventContext& context) override;
    void onUpdated(const lumo::TSEventContext& context, std::shared_ptr<const lumo::ITSJsonObject> data,
                   std::shared_ptr<const lumo::ITSJsonObject> previousData) override;
    void onErrorOccurred(const lumo::TErrorInfo& error) override;
    void onSyncStateChanged(lumo::TSSubscriptionState, const std::string&) override {}

private:
    lumo::platform::BridgeTargets targets_;
};

namespace lumo::platform {

/// What a list bridge and a map bridge differ in, on the core's side.
struct ListBridgeKind
{
    using Interface = ITSListObserver;
    using Object = ITSList;
    using Item = ITSListItem;
    using RemovedKey = long long;
};

struct MapBridgeKind
{
    using Interface = ITSMapObserver;
    using Object = ITSMap;
    using Item = ITSMapItem;
    using RemovedKey = const std::string&;
};

/// The bridge of a list or a map: one implementation, its messages and texts chosen by `Kind`.
template <typename Kind>
class CollectionBridge : public Kind::Interface
{
public:
    explicit CollectionBridge(id target)
        : targets_(target)
    {
    }

    void onOpened(std::shared_ptr<typename Kind::Object> object) override;
    void onItemAdded(const TSEventContext& context, std::shared_ptr<const typename Kind::Item> item) override;
    void onItemRemoved(const TSEventContext& context, typename Kind::RemovedKey key,
                       std::shared_ptr<const ITSJsonObject> data) override;
    void onItemUpdated(const TSEventContext& context, std::shared_ptr<const typename Kind::Item> item,
                       std::shared_ptr<const ITSJsonObject> previousData) override;
    void onCollectionRemoved(const TSEventContext& context) override;
    void onContextUpdated(const TSEventContext&, std::shared_ptr<const ITSContext>,
                          std::shared_ptr<const ITSJsonObject>) override
    {
    }
    void onErrorOccurred(const TErrorInfo& error) override;
    void onSyncStateChanged(TSSubscriptionState, std::string) override {}

protected:
    BridgeTargets targets_;
};

}  // namespace lumo::platform

class ZELListObserver : public lumo::platform::CollectionBridge<lumo::platform::ListBridgeKind>
{
public:
    using CollectionBridge::CollectionBridge;
    /// Binds the wrapper that the open call answered with; not retained; nil when the open failed.
    void setPlatformList(ZELList* list) { targets_.setWrapper(list); }
};

class ZELMapObserver : public lumo::platform::CollectionBridge<lumo::platform::MapBridgeKind>
{
public:
    using CollectionBridge::CollectionBridge;
    /// Binds the wrapper that the open call answered with; not retained; nil when the open failed.
    void setPlatformMap(ZELMap* map) { targets_.setWrapper(map); }
};

class ZELStreamObserver : public lumo::ITSStreamObserver
{
public:
    explicit ZELStreamObserver(id target)
        : targets_(target)
    {
    }

    /// Binds the wrapper that the open call answered with; not retained; nil when the open failed.
    void setPlatformStream(ZELStream* stream);

    void onOpened(std::shared_ptr<lumo::ITSStream> stream) override;
    void onRemoved(const lumo::TSEventContext& context) override;
    void onMessagePublished(const lumo::TSEventContext& context,
                            std::shared_ptr<const lumo::ITSStreamMessage> message) override;
    void onErrorOccurred(const lumo::TErrorInfo& error) override;
    void onSubscriptionChanged(lumo::TSSubscriptionState) override {}

private:
    lumo::platform::BridgeTargets targets_;
};
