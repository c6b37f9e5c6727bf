#import "ZELStream.h"

#import "FoundationStrings.h"
#import "OperationAnswer.h"
#import "ZELHelpers.h"
#import "ZELObservers.h"

using lumo::platform::OperationAnswer;

namespace {

using MessageResult = lumo::TSOperationResult<std::string>;

/// The SID a publish answers with.
struct MessageSid
{
    id operator()(const MessageResult& outcome) const { return lumo::platform::stringFromBytes(outcome.value); }
};

}  // namespace

@implementation ZELStream

+ (std::function<void(MessageResult)>)fulfillForStreamMessageCallbackWithCompletion:
    (ZELStreamMessageCompletion)completion
{
    return lumo::platform::outcomeCallback<MessageResult>(std::make_shared<OperationAnswer>(completion, true), false,
                                                          MessageSid());
}

- (instancetype)initWithStreamInternal:(std::shared_ptr<lumo::ITSStream>)stream
{
    if (!stream)
    {
        [self release];
        return nil;
    }
    if ((self = [super init]))
    {
        _streamInternal = std::move(stream);
        _anchor = std::make_shared<lumo::platform::ObjectAnchor>(self);
    }
    return self;
}

- (oneway void)release
{
    lumo::platform::AnchoredRelease scope(_anchor.get(), self);
    [super release];
}

- (void)dealloc
{
    // The bridge first, so that it is gone before the core object it observes.
    _observer.reset();
    _streamInternal.reset();
    _anchor.reset();
    [super dealloc];
}

- (std::shared_ptr<lumo::platform::ObjectAnchor>)anchor
{
    return _anchor;
}

- (std::shared_ptr<lumo::ITSStream>)streamInternal
{
    return _streamInternal;
}

- (void)setStreamInternal:(std::shared_ptr<lumo::ITSStream>)stream
{
    _streamInternal = std::move(stream);
}

- (std::shared_ptr<ZELStreamObserver>)observer
{
    return _observer;
}

- (void)setObserver:(std::shared_ptr<ZELStreamObserver>)observer
{
    _observer = std::move(observer);
}

- (NSString*)sid
{
    return lumo::platform::stringFromBytes(self.streamInternal->getSid());
}

- (NSString*)uniqueName
{
    return lumo::platform::stringFromBytes(self.streamInternal->getUniqueName());
}

- (void)publishMessageWithData:(NSDictionary*)data completion:(ZELStreamMessageCompletion)completion
{
    auto answer = std::make_shared<OperationAnswer>(completion, true);
    lumo::platform::answerWhenSettled(
        self.streamInternal->publishMessage([ZELHelpers internalJsonObjectFromLocalData:data]), answer, false,
        MessageSid());
}

- (void)setTtl:(std::uint32_t)ttl completion:(void (^)(ZELResult* result))completion
{
    auto answer = std::make_shared<OperationAnswer>(completion, false);
    lumo::platform::answerWhenSettled(self.streamInternal->setTtl(static_cast<std::int32_t>(ttl)), answer, false,
                                      lumo::platform::NoValue());
}

- (void)removeStreamWithCompletion:(void (^)(ZELResult* result))completion
{
    auto answer = std::make_shared<OperationAnswer>(completion, false);
    lumo::platform::answerWhenSettled(self.streamInternal->removeStream(), answer, false, lumo::platform::NoValue());
}

- (double)getExpirationTimestamp
{
    return static_cast<double>(self.streamInternal->getExpirationDate());
}

- (NSString*)description
{
    return [NSString stringWithFormat:@"<%@: %p, sid: %@, uniqueName: %@>", NSStringFromClass([self class]), self,
                                      [self sid], [self uniqueName]];
}

@end
