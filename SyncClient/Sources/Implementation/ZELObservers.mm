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

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

using lumo::platform::AutoreleasePoolScope;
using lumo::platform::BridgeTargets;
using lumo::platform::Retained;

namespace lumo::platform {

void BridgeTargets::setWrapper(ZELAnchoredObject* wrapper)
{
    std::shared_ptr<ObjectAnchor> anchor;
    if (wrapper)
        anchor = [wrapper anchor];
    std::lock_guard<std::mutex> lock(mutex_);
    bound_ = true;
    wrapper_ = anchor;
}

BridgeTargets::Hold BridgeTargets::hold()
{
    std::shared_ptr<ObjectAnchor> anchor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!bound_)
            return Hold(nil, [target_ retain]);
        anchor = wrapper_.lock();
    }
    id delegate = nil;
    id wrapper = anchor ? anchor->retainObjectWith(target_, delegate) : nil;
    // No anchor, or one cleared: the wrapper's last reference went meanwhile.
    if (!wrapper)
        return Hold(true);
    return Hold(wrapper, delegate);
}

BridgeTargets::Hold::Hold(Hold&& other) noexcept
    : wrapper_(other.wrapper_)
    , delegate_(other.delegate_)
    , gone_(other.gone_)
{
    other.wrapper_ = nil;
    other.delegate_ = nil;
}

void BridgeTargets::Hold::giveBack()
{
    id wrapper = wrapper_;
    id delegate = delegate_;
    wrapper_ = nil;
    delegate_ = nil;
    [wrapper release];
    if (!delegate)
        return;
    if ([NSThread isMainThread])
    {
        [delegate release];
        return;
    }
    // The block owns this retain and runs once; copying a block does not retain what it captured.
    dispatch_async(dispatch_get_main_queue(), ^{
        [delegate release];
    });
}

}  // namespace lumo::platform

namespace {

void warn(const char* text)
{
    lumo::platform::logLine(lumo::TLLogLevel::warning, text);
}

// A message's arguments travel to the main queue held: objects retained, numbers as they are.
Retained<id> held(id object)
{
    return Retained<id>(object);
}
id unheld(const Retained<id>& object)
{
    return object.get();
}
std::int64_t unheld(std::int64_t number)
{
    return number;
}

/// The argument that is the held wrapper itself: the message passes the wrapper of its hold, so
/// that no other reference to it lives on beside the hold.
struct HeldWrapper
{
};

template <typename Held>
auto passed(const BridgeTargets::Hold&, const Held& argument)
{
    return unheld(argument);
}
id passed(const BridgeTargets::Hold& hold, HeldWrapper)
{
    return hold.wrapper();
}

/// A message on its way to the main queue: sent there once, then destroyed there.
class QueuedMessage
{
public:
    virtual ~QueuedMessage() = default;
    virtual void send() const = 0;
};

/// A message with the hold of the delivery that posts it, which keeps the delegate and the
/// wrapper, and its arguments (held). Never copied: the arguments go first, then the hold, which
/// gives back the wrapper before the delegate.
template <typename... Held>
class PostedMessage final : public QueuedMessage
{
public:
    PostedMessage(BridgeTargets::Hold hold, SEL message, Held... arguments)
        : hold_(std::move(hold))
        , message_(message)
        , arguments_(std::make_tuple(std::move(arguments)...))
    {
    }
    PostedMessage(const PostedMessage&) = delete;
    PostedMessage& operator=(const PostedMessage&) = delete;
    ~PostedMessage() override { arguments_.reset(); }

    void send() const override
    {
        const BridgeTargets::Hold& hold = hold_;
        id to = hold.delegate();
        SEL message = message_;
        std::apply(
            [&hold, to, message](const auto&... args) {
                using Method = void (*)(id, SEL, decltype(passed(hold, args))...);
                reinterpret_cast<Method>([to methodForSelector:message])(to, message, passed(hold, args)...);
            },
            *arguments_);
    }

private:
    BridgeTargets::Hold hold_;
    SEL message_;
    std::optional<std::tuple<Held...>> arguments_;
};

/// `message` with `arguments` (held) to the held delegate, keeping the hold and every argument
/// until it has been sent.
template <typename... Held>
std::unique_ptr<QueuedMessage> messageTo(BridgeTargets::Hold hold, SEL message, Held... arguments)
{
    return std::make_unique<PostedMessage<Held...>>(std::move(hold), message, std::move(arguments)...);
}

/// Runs `build` in an autorelease pool (it is entered from core threads) and queues the message it
/// answers, if any, once the pool and everything else this thread made for it have gone: from
/// then on the message alone holds its delegate, wrapper and arguments, and the main queue gives
/// back their last references.
template <typename Build>
void post(Build build)
{
    QueuedMessage* message = nullptr;
    {
        AutoreleasePoolScope pool;
        message = build().release();
    }
    if (!message)
        return;
    // The block captures only the pointer, so the dispatch layer's copies of it share the one
    // message, which the block's single run sends and destroys.
    dispatch_async(dispatch_get_main_queue(), ^{
        std::unique_ptr<QueuedMessage> owned(message);
        owned->send();
    });
}

Retained<id> eventContext(const lumo::TSEventContext& context)
{
    return Retained<id>([[[ZELEventContext alloc] initWithEventContextInternal:context] autorelease]);
}

/// The arguments after the wrapper, all of them present.
template <typename... Held>
std::optional<std::tuple<Held...>> always(Held... arguments)
{
    return std::make_tuple(std::move(arguments)...);
}

/// The arguments after the wrapper, none when the first, which the message needs, could not be
/// made.
template <typename... Held>
std::optional<std::tuple<Retained<id>, Held...>> needing(Retained<id> first, Held... rest)
{
    if (!first.get())
        return std::nullopt;
    return std::make_tuple(std::move(first), std::move(rest)...);
}

/// The hold of a delivery that may go on to its delegate: there is one, the wrapper is not gone,
/// and the delegate, looked at only once held, implements `message`. A wrapper that is gone costs
/// the warning `missing` without a look at the delegate, which the application may have freed
/// with it; a nil or deaf delegate is silent. The wrapper is nil when not bound yet.
std::optional<BridgeTargets::Hold> heldTargets(BridgeTargets& targets, SEL message, const char* missing)
{
    if (!targets.target())
        return std::nullopt;
    auto hold = targets.hold();
    if (hold.gone())
    {
        warn(missing);
        return std::nullopt;
    }
    if (![hold.delegate() respondsToSelector:message])
        return std::nullopt;
    return hold;
}

/// A message about the bound wrapper, sent only to a delegate that implements it: the wrapper
/// first, then the arguments `make()` builds. A wrapper that is gone (or not bound yet) or a
/// required argument that could not be made costs the warning `missing` and the message.
template <typename Make>
void deliver(BridgeTargets& targets, SEL message, const char* missing, Make make)
{
    post([&]() -> std::unique_ptr<QueuedMessage> {
        auto hold = heldTargets(targets, message, missing);
        if (!hold)
            return nullptr;
        if (!hold->wrapper())
        {
            warn(missing);
            return nullptr;
        }
        auto arguments = make();
        if (!arguments)
        {
            warn(missing);
            return nullptr;
        }
        return std::apply(
            [&](auto&... rest) { return messageTo(std::move(*hold), message, HeldWrapper(), std::move(rest)...); },
            *arguments);
    });
}

/// The opened message, about a new wrapper over the opened object (one without a bridge) that
/// `make()` answers. An empty core pointer costs the warning `notReceived` before anything else; a
/// bound wrapper that is gone, or a new one that could not be made, costs `missing`.
template <typename Make>
void deliverOpened(BridgeTargets& targets, bool received, const char* notReceived, SEL message, const char* missing,
                   Make make)
{
    if (!received)
        return warn(notReceived);
    post([&]() -> std::unique_ptr<QueuedMessage> {
        auto hold = heldTargets(targets, message, missing);
        if (!hold)
            return nullptr;
        Retained<id> opened(make());
        if (!opened.get())
        {
            warn(missing);
            return nullptr;
        }
        return messageTo(std::move(*hold), message, opened);
    });
}

/// A new autoreleased object that `init` makes from a fresh allocation; nil when `init` refuses
/// (an empty core pointer).
template <typename T, typename Init>
Retained<id> made(Init init)
{
    return Retained<id>([init([T alloc]) autorelease]);
}

}  // namespace

// MARK: - Lists and maps

namespace lumo::platform {

/// The messages, texts and objects of one kind of collection bridge.
template <typename Kind>
struct CollectionMessages;

template <>
struct CollectionMessages<ListBridgeKind>
{
    static constexpr const char* notOpened = "did not receive an item in list onOpened";
    static constexpr const char* notAdded = "did not receive an item in list onItemAdded";
    static constexpr const char* notUpdated = "did not receive an item in list onItemUpdated";
    static constexpr const char* missing = "Unable to construct object for list, not firing delegate method";
    static constexpr const char* missingItem =
        "Unable to construct object for list or list item, not firing delegate method";
    static SEL opened() { return @selector(onListOpened:); }
    static SEL added() { return @selector(onList:itemAdded:eventContext:); }
    static SEL updated() { return @selector(onList:itemUpdated:eventContext:); }
    static SEL removed() { return @selector(onList:itemRemovedWithIndex:eventContext:); }
    static SEL collectionRemoved() { return @selector(onList:collectionRemovedWithEventContext:); }
    static SEL error() { return @selector(onList:errorOccurred:); }
    static Retained<id> wrapper(std::shared_ptr<ITSList> list)
    {
        return made<ZELList>([&](ZELList* object) { return [object initWithListInternal:std::move(list)]; });
    }
    static Retained<id> item(std::shared_ptr<const ITSListItem> item)
    {
        return made<ZELListItem>([&](ZELListItem* object) { return [object initWithListItemInternal:std::move(item)]; });
    }
    static std::int64_t removedKey(long long index) { return index; }
};

template <>
struct CollectionMessages<MapBridgeKind>
{
    static constexpr const char* notOpened = "did not receive a map in onOpened";
    static constexpr const char* notAdded = "did not receive an item in map onItemAdded";
    static constexpr const char* notUpdated = "did not receive an item in map onItemUpdated";
    static constexpr const char* missing = "Unable to construct object for map, not firing delegate method";
    static constexpr const char* missingItem =
        "Unable to construct object for map or map item, not firing delegate method";
    static SEL opened() { return @selector(onMapOpened:); }
    static SEL added() { return @selector(onMap:itemAdded:eventContext:); }
    static SEL updated() { return @selector(onMap:itemUpdated:eventContext:); }
    static SEL removed() { return @selector(onMap:itemRemovedWithKey:eventContext:); }
    static SEL collectionRemoved() { return @selector(onMapCollectionRemoved:eventContext:); }
    static SEL error() { return @selector(onMap:errorOccurred:); }
    static Retained<id> wrapper(std::shared_ptr<ITSMap> map)
    {
        return made<ZELMap>([&](ZELMap* object) { return [object initWithMapInternal:std::move(map)]; });
    }
    static Retained<id> item(std::shared_ptr<const ITSMapItem> item)
    {
        return made<ZELMapItem>([&](ZELMapItem* object) { return [object initWithMapItemInternal:std::move(item)]; });
    }
    static Retained<id> removedKey(const std::string& key) { return Retained<id>(stringFromBytes(key)); }
};

template <typename Kind>
void CollectionBridge<Kind>::onOpened(std::shared_ptr<typename Kind::Object> object)
{
    using M = CollectionMessages<Kind>;
    deliverOpened(targets_, object != nullptr, M::notOpened, M::opened(), M::missing,
                  [&] { return M::wrapper(std::move(object)); });
}

template <typename Kind>
void CollectionBridge<Kind>::onItemAdded(const TSEventContext& context, std::shared_ptr<const typename Kind::Item> item)
{
    using M = CollectionMessages<Kind>;
    if (!item)
        return warn(M::notAdded);
    deliver(targets_, M::added(), M::missingItem, [&] { return needing(M::item(std::move(item)), eventContext(context)); });
}

template <typename Kind>
void CollectionBridge<Kind>::onItemUpdated(const TSEventContext& context,
                                           std::shared_ptr<const typename Kind::Item> item,
                                           std::shared_ptr<const ITSJsonObject>)
{
    using M = CollectionMessages<Kind>;
    if (!item)
        return warn(M::notUpdated);
    deliver(targets_, M::updated(), M::missingItem,
            [&] { return needing(M::item(std::move(item)), eventContext(context)); });
}

template <typename Kind>
void CollectionBridge<Kind>::onItemRemoved(const TSEventContext& context, typename Kind::RemovedKey key,
                                           std::shared_ptr<const ITSJsonObject>)
{
    using M = CollectionMessages<Kind>;
    deliver(targets_, M::removed(), M::missing, [&] { return always(M::removedKey(key), eventContext(context)); });
}

template <typename Kind>
void CollectionBridge<Kind>::onCollectionRemoved(const TSEventContext& context)
{
    using M = CollectionMessages<Kind>;
    deliver(targets_, M::collectionRemoved(), M::missing, [&] { return always(eventContext(context)); });
}

template <typename Kind>
void CollectionBridge<Kind>::onErrorOccurred(const TErrorInfo& error)
{
    using M = CollectionMessages<Kind>;
    deliver(targets_, M::error(), M::missing, [&] { return always(held([ZELError errorObjectFromErrorInfo:error])); });
}

template class CollectionBridge<ListBridgeKind>;
template class CollectionBridge<MapBridgeKind>;

}  // namespace lumo::platform

// MARK: - Document

namespace {

const char* const kNoDocument = "Unable to construct object for document, not firing delegate method";
const char* const kNoStream = "Unable to construct object for stream, not firing delegate method";

}  // namespace

void ZELDocumentObserver::setPlatformDocument(ZELDocument* document)
{
    targets_.setWrapper(document);
}

void ZELDocumentObserver::onOpened(std::shared_ptr<lumo::ITSDocument> document)
{
    deliverOpened(targets_, document != nullptr, "did not receive a document in onOpened", @selector(onDocumentOpened:),
                  kNoDocument, [&] {
                      return made<ZELDocument>(
                          [&](ZELDocument* object) { return [object initWithDocumentInternal:std::move(document)]; });
                  });
}

void ZELDocumentObserver::onRemoved(const lumo::TSEventContext& context)
{
    deliver(targets_, @selector(onDocumentRemoved:eventContext:), kNoDocument,
            [&] { return always(eventContext(context)); });
}

void ZELDocumentObserver::onUpdated(const lumo::TSEventContext& context, std::shared_ptr<const lumo::ITSJsonObject> data,
                                    std::shared_ptr<const lumo::ITSJsonObject>)
{
    deliver(targets_, @selector(onDocument:updated:eventContext:),
            "Unable to construct object for document or data, not firing delegate method",
            [&] { return needing(held([ZELHelpers localDataFromInternal:data]), eventContext(context)); });
}

void ZELDocumentObserver::onErrorOccurred(const lumo::TErrorInfo& error)
{
    deliver(targets_, @selector(onDocument:errorOccurred:), kNoDocument,
            [&] { return always(held([ZELError errorObjectFromErrorInfo:error])); });
}

// MARK: - Stream

void ZELStreamObserver::setPlatformStream(ZELStream* stream)
{
    targets_.setWrapper(stream);
}

void ZELStreamObserver::onOpened(std::shared_ptr<lumo::ITSStream> stream)
{
    deliverOpened(targets_, stream != nullptr, "did not receive a stream in onOpened", @selector(onStreamOpened:),
                  kNoStream, [&] {
                      return made<ZELStream>(
                          [&](ZELStream* object) { return [object initWithStreamInternal:std::move(stream)]; });
                  });
}

void ZELStreamObserver::onRemoved(const lumo::TSEventContext& context)
{
    // Two messages, each checked, built and posted on its own (each with its own context), in
    // this order.
    deliver(targets_, @selector(onStream:removedWithEventContext:), kNoStream,
            [&] { return always(eventContext(context)); });
    deliver(targets_, @selector(onStreamRemoved:eventContext:), kNoStream, [&] { return always(eventContext(context)); });
}

void ZELStreamObserver::onMessagePublished(const lumo::TSEventContext& context,
                                           std::shared_ptr<const lumo::ITSStreamMessage> message)
{
    deliver(targets_, @selector(onStream:messagePublished:eventContext:),
            "Unable to construct object for stream or stream message, not firing delegate method", [&] {
                return needing(made<ZELStreamMessage>([&](ZELStreamMessage* object) {
                                   return [object initWithStreamMessageInternal:std::move(message)];
                               }),
                               eventContext(context));
            });
}

void ZELStreamObserver::onErrorOccurred(const lumo::TErrorInfo& error)
{
    deliver(targets_, @selector(onStream:errorOccurred:), kNoStream,
            [&] { return always(held([ZELError errorObjectFromErrorInfo:error])); });
}
