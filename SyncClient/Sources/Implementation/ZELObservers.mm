#import "ZELObservers.h"

#import "AutoreleasePool.h"
#import "Dispatch.h"
#import "FoundationStrings.h"
#import "PlatformLog.h"
#import "Retained.h"
#import "ZELError.h"
#import "ZELEventContext.h"
#import "ZELHelpers.h"
#import "ZELStreamMessage.h"

using lumo::platform::AutoreleasePoolScope;
using lumo::platform::Retained;

namespace lumo::platform {

void BridgeTargets::setWrapper(const std::shared_ptr<ObjectAnchor>& anchor)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wrapper_ = anchor;
}

id BridgeTargets::retainWrapper()
{
    std::shared_ptr<ObjectAnchor> anchor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        anchor = wrapper_.lock();
    }
    return anchor ? anchor->retainObject() : nil;
}

}  // namespace lumo::platform

namespace {

void warn(const char* text)
{
    lumo::platform::logLine(lumo::TLLogLevel::warning, text);
}

/// The bound wrapper, retained for as long as the value lives.
template <typename T>
Retained<T> boundWrapper(lumo::platform::BridgeTargets& targets)
{
    id wrapper = targets.retainWrapper();
    Retained<T> held(static_cast<T>(wrapper));
    [wrapper release];
    return held;
}

/// Whether the delegate is there and implements the message: the first two checks of every
/// callback, silent when they fail.
bool wants(id target, SEL message)
{
    return target && [target respondsToSelector:message];
}

Retained<ZELEventContext*> eventContext(const lumo::TSEventContext& context)
{
    return Retained<ZELEventContext*>([[[ZELEventContext alloc] initWithEventContextInternal:context] autorelease]);
}

const char* const kNoDocument = "Unable to construct object for document, not firing delegate method";
const char* const kNoDocumentOrData = "Unable to construct object for document or data, not firing delegate method";
const char* const kNoStream = "Unable to construct object for stream, not firing delegate method";
const char* const kNoStreamOrMessage =
    "Unable to construct object for stream or stream message, not firing delegate method";

}  // namespace

// MARK: - Document

void ZELDocumentObserver::setPlatformDocument(ZELDocument* document)
{
    targets_.setWrapper([document anchor]);
}

void ZELDocumentObserver::onOpened(std::shared_ptr<lumo::ITSDocument> document)
{
    AutoreleasePoolScope pool;
    if (!document)
        return warn("did not receive a document in onOpened");
    Retained<id<ZELDocumentDelegate>> target(targets_.target());
    if (!wants(target.get(), @selector(onDocumentOpened:)))
        return;
    Retained<ZELDocument*> opened([[[ZELDocument alloc] initWithDocumentInternal:std::move(document)] autorelease]);
    if (!opened.get())
        return warn(kNoDocument);
    dispatch_async(dispatch_get_main_queue(), ^{
        [target.get() onDocumentOpened:opened.get()];
    });
}

void ZELDocumentObserver::onRemoved(const lumo::TSEventContext& context)
{
    AutoreleasePoolScope pool;
    Retained<id<ZELDocumentDelegate>> target(targets_.target());
    if (!wants(target.get(), @selector(onDocumentRemoved:eventContext:)))
        return;
    auto wrapper = boundWrapper<ZELDocument*>(targets_);
    auto event = eventContext(context);
    if (!wrapper.get())
        return warn(kNoDocument);
    dispatch_async(dispatch_get_main_queue(), ^{
        [target.get() onDocumentRemoved:wrapper.get() eventContext:event.get()];
    });
}

void ZELDocumentObserver::onUpdated(const lumo::TSEventContext& context, std::shared_ptr<const lumo::ITSJsonObject> data,
                                    std::shared_ptr<const lumo::ITSJsonObject>)
{
    AutoreleasePoolScope pool;
    Retained<id<ZELDocumentDelegate>> target(targets_.target());
    if (!wants(target.get(), @selector(onDocument:updated:eventContext:)))
        return;
    auto wrapper = boundWrapper<ZELDocument*>(targets_);
    Retained<NSDictionary*> converted([ZELHelpers localDataFromInternal:data]);
    auto event = eventContext(context);
    if (!wrapper.get() || !converted.get())
        return warn(kNoDocumentOrData);
    dispatch_async(dispatch_get_main_queue(), ^{
        [target.get() onDocument:wrapper.get() updated:converted.get() eventContext:event.get()];
    });
}

void ZELDocumentObserver::onErrorOccurred(const lumo::TErrorInfo& error)
{
    AutoreleasePoolScope pool;
    Retained<id<ZELDocumentDelegate>> target(targets_.target());
    if (!wants(target.get(), @selector(onDocument:errorOccurred:)))
        return;
    auto wrapper = boundWrapper<ZELDocument*>(targets_);
    Retained<ZELError*> converted([ZELError errorObjectFromErrorInfo:error]);
    if (!wrapper.get())
        return warn(kNoDocument);
    dispatch_async(dispatch_get_main_queue(), ^{
        [target.get() onDocument:wrapper.get() errorOccurred:converted.get()];
    });
}

// MARK: - Stream

void ZELStreamObserver::setPlatformStream(ZELStream* stream)
{
    targets_.setWrapper([stream anchor]);
}

void ZELStreamObserver::onOpened(std::shared_ptr<lumo::ITSStream> stream)
{
    AutoreleasePoolScope pool;
    if (!stream)
        return warn("did not receive a stream in onOpened");
    Retained<id<ZELStreamDelegate>> target(targets_.target());
    if (!wants(target.get(), @selector(onStreamOpened:)))
        return;
    Retained<ZELStream*> opened([[[ZELStream alloc] initWithStreamInternal:std::move(stream)] autorelease]);
    if (!opened.get())
        return warn(kNoStream);
    dispatch_async(dispatch_get_main_queue(), ^{
        [target.get() onStreamOpened:opened.get()];
    });
}

void ZELStreamObserver::onRemoved(const lumo::TSEventContext& context)
{
    AutoreleasePoolScope pool;
    Retained<id<ZELStreamDelegate>> target(targets_.target());
    // Two messages, each checked, built and posted on its own, in this order.
    if (wants(target.get(), @selector(onStream:removedWithEventContext:)))
    {
        auto wrapper = boundWrapper<ZELStream*>(targets_);
        auto event = eventContext(context);
        if (!wrapper.get())
            warn(kNoStream);
        else
            dispatch_async(dispatch_get_main_queue(), ^{
                [target.get() onStream:wrapper.get() removedWithEventContext:event.get()];
            });
    }
    if (wants(target.get(), @selector(onStreamRemoved:eventContext:)))
    {
        auto wrapper = boundWrapper<ZELStream*>(targets_);
        auto event = eventContext(context);
        if (!wrapper.get())
            warn(kNoStream);
        else
            dispatch_async(dispatch_get_main_queue(), ^{
                [target.get() onStreamRemoved:wrapper.get() eventContext:event.get()];
            });
    }
}

void ZELStreamObserver::onMessagePublished(const lumo::TSEventContext& context,
                                           std::shared_ptr<const lumo::ITSStreamMessage> message)
{
    AutoreleasePoolScope pool;
    Retained<id<ZELStreamDelegate>> target(targets_.target());
    if (!wants(target.get(), @selector(onStream:messagePublished:eventContext:)))
        return;
    auto wrapper = boundWrapper<ZELStream*>(targets_);
    Retained<ZELStreamMessage*> converted(
        [[[ZELStreamMessage alloc] initWithStreamMessageInternal:std::move(message)] autorelease]);
    auto event = eventContext(context);
    if (!wrapper.get() || !converted.get())
        return warn(kNoStreamOrMessage);
    dispatch_async(dispatch_get_main_queue(), ^{
        [target.get() onStream:wrapper.get() messagePublished:converted.get() eventContext:event.get()];
    });
}

void ZELStreamObserver::onErrorOccurred(const lumo::TErrorInfo& error)
{
    AutoreleasePoolScope pool;
    Retained<id<ZELStreamDelegate>> target(targets_.target());
    if (!wants(target.get(), @selector(onStream:errorOccurred:)))
        return;
    auto wrapper = boundWrapper<ZELStream*>(targets_);
    Retained<ZELError*> converted([ZELError errorObjectFromErrorInfo:error]);
    if (!wrapper.get())
        return warn(kNoStream);
    dispatch_async(dispatch_get_main_queue(), ^{
        [target.get() onStream:wrapper.get() errorOccurred:converted.get()];
    });
}
