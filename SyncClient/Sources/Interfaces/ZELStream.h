#pragma once

#import <Foundation/Foundation.h>

#import "ZELAnchoredObject.h"
#import "ZELResult.h"
#import "ZELStreamDelegate.h"

#include "Sync/ITSStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ZELStreamObserver;

typedef void (^ZELStreamMessageCompletion)(ZELResult* result, NSString* messageSid);

/// The application's handle on an open message stream. Every completion runs once, on the main
/// queue, never inside the call; a nil completion is allowed and never called. Any thread.
@interface ZELStream : ZELAnchoredObject
{
    std::shared_ptr<lumo::ITSStream> _streamInternal;
    std::shared_ptr<ZELStreamObserver> _observer;
}

@property (nonatomic) std::shared_ptr<lumo::ITSStream> streamInternal;
/// The bridge that brings the stream's events to the open call's delegate; owned here only.
@property (nonatomic) std::shared_ptr<ZELStreamObserver> observer;

/// The completion of a publish: the new message's SID on success, nil on failure.
+ (std::function<void(lumo::TSOperationResult<std::string>)>)fulfillForStreamMessageCallbackWithCompletion:
    (ZELStreamMessageCompletion)completion;

/// nil for an empty pointer.
- (instancetype)initWithStreamInternal:(std::shared_ptr<lumo::ITSStream>)stream;

- (NSString*)sid;
/// "" when there is none.
- (NSString*)uniqueName;
- (void)publishMessageWithData:(NSDictionary*)data completion:(ZELStreamMessageCompletion)completion;
/// The ttl keeps its 32 bits: 4294967295 reaches the core as -1.
- (void)setTtl:(std::uint32_t)ttl completion:(void (^)(ZELResult* result))completion;
- (void)removeStreamWithCompletion:(void (^)(ZELResult* result))completion;
/// Seconds since the Unix epoch; 0 when the stream does not expire.
- (double)getExpirationTimestamp;

@end
