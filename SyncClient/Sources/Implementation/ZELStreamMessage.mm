#import "ZELStreamMessage.h"

#import "FoundationStrings.h"
#import "ZELHelpers.h"

#include "Sync/ITSStream.h"

@implementation ZELStreamMessage

@synthesize streamMessageInternal = _streamMessageInternal;

- (instancetype)initWithStreamMessageInternal:(std::shared_ptr<const lumo::ITSStreamMessage>)message
{
    if (!message)
    {
        [self release];
        return nil;
    }
    if ((self = [super init]))
        _streamMessageInternal = std::move(message);
    return self;
}

// A plain `init` leaves no record; the readers then answer nil.

- (NSString*)sid
{
    return _streamMessageInternal ? lumo::platform::stringFromBytes(_streamMessageInternal->getSid()) : nil;
}

- (NSDictionary*)getData
{
    return _streamMessageInternal ? [ZELHelpers localDataFromInternal:_streamMessageInternal->getData()] : nil;
}

- (NSString*)description
{
    return [NSString stringWithFormat:@"<%@: %p, sid: %@, data: %@>", NSStringFromClass([self class]), self,
                                      [self sid], [self getData]];
}

@end
