#import "ZELStream.h"

#import "FoundationStrings.h"
#import "OperationAnswer.h"
#import "ZELHelpers.h"
#import "ZELObservers.h"

namespace platform = lumo::platform;

namespace {

using MessageResult = lumo::TSOperationResult<std::string>;

/// The SID a publish answers with.
struct MessageSid
{
    id operator()(const MessageResult& outcome) const { return platform::stringFromBytes(outcome.value); }
};

}  // namespace

@implementation ZELStream

@synthesize streamInternal = _streamInternal;
@synthesize observer = _observer;

+ (std::function<void(MessageResult)>)fulfillForStreamMessageCallbackWithCompletion:
    (ZELStreamMessageCompletion)completion
{
    return platform::valueCallback<MessageResult>(completion, false, MessageSid());
}

- (instancetype)initWithStreamInternal:(std::shared_ptr<lumo::ITSStream>)stream
{
    if ((self = [self initAnchored:stream != nullptr]))
        _streamInternal = std::move(stream);
    return self;
}

- (void)dealloc
{
    // The bridge first, so that it is gone before the core object it observes.
    _observer.reset();
    _streamInternal.reset();
    [super dealloc];
}

- (NSString*)sid
{
    return platform::stringFromBytes(self.streamInternal->getSid());
}

- (NSString*)uniqueName
{
    return platform::stringFromBytes(self.streamInternal->getUniqueName());
}

- (void)publishMessageWithData:(NSDictionary*)data completion:(ZELStreamMessageCompletion)completion
{
    platform::answerValue(self.streamInternal->publishMessage([ZELHelpers internalJsonObjectFromLocalData:data]),
                          completion, false, MessageSid());
}

- (void)setTtl:(std::uint32_t)ttl completion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.streamInternal->setTtl(platform::ttlBits(ttl)), completion);
}

- (void)removeStreamWithCompletion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.streamInternal->removeStream(), completion);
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
