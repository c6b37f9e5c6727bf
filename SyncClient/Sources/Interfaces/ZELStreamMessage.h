#pragma once

#import <Foundation/Foundation.h>

#include <memory>

namespace lumo {
class ITSStreamMessage;
}

/// A message published to a stream, as a delegate receives it. A snapshot: the core record does
/// not change, and every read converts it anew (two reads of the data give two equal dictionaries).
/// May be read on any thread.
@interface ZELStreamMessage : NSObject
{
    std::shared_ptr<const lumo::ITSStreamMessage> _streamMessageInternal;
}

@property (nonatomic, readonly) std::shared_ptr<const lumo::ITSStreamMessage> streamMessageInternal;

/// nil for an empty pointer.
- (instancetype)initWithStreamMessageInternal:(std::shared_ptr<const lumo::ITSStreamMessage>)message;

/// The message's SID.
- (NSString*)sid;

/// The message's data; nil when it cannot be converted (logged).
- (NSDictionary*)getData;

@end
