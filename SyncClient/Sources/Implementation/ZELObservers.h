#pragma once

// The bridges between an open object's core observer calls, which come on core threads, and the
// application's delegate, whose messages are all posted to the main queue.

#import <Foundation/Foundation.h>

#import "ObjectAnchor.h"
#import "ZELDocument.h"
#import "ZELStream.h"

#include "Sync/ITSDocument.h"
#include "Sync/ITSStream.h"

#include <memory>
#include <mutex>

namespace lumo::platform {

/// What every bridge keeps: the delegate (not retained: the application keeps it alive while it
/// keeps the wrapper) and the way to its wrapper, through the wrapper's anchor, which the wrapper
/// clears when it goes; from then on the bridge posts nothing.
class BridgeTargets
{
public:
    explicit BridgeTargets(id target)
        : target_(target)
    {
    }

    id target() const { return target_; }
    void setWrapper(const std::shared_ptr<ObjectAnchor>& anchor);
    /// The wrapper with one retain the caller gives back; nil before binding or once it is gone.
    id retainWrapper();

private:
    const id target_;
    std::mutex mutex_;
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

    /// Binds the wrapper that the open call answered with; not retained.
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

class ZELStreamObserver : public lumo::ITSStreamObserver
{
public:
    explicit ZELStreamObserver(id target)
        : targets_(target)
    {
    }

    /// Binds the wrapper that the open call answered with; not retained.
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

@interface ZELDocument ()
/// How bridges reach this wrapper without keeping it alive.
- (std::shared_ptr<lumo::platform::ObjectAnchor>)anchor;
@end

@interface ZELStream ()
/// How bridges reach this wrapper without keeping it alive.
- (std::shared_ptr<lumo::platform::ObjectAnchor>)anchor;
@end
