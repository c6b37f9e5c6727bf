#pragma once

#import <Foundation/Foundation.h>

@class ZELError;
@class ZELEventContext;
@class ZELStream;
@class ZELStreamMessage;

/// What an application hears of an open message stream, always on the main queue. Every message
/// is optional. The delegate is not retained: the application keeps it alive for as long as it
/// keeps the stream.
@protocol ZELStreamDelegate <NSObject>
@optional
/// A separate wrapper over the same stream as the one the open completion received.
- (void)onStreamOpened:(ZELStream*)stream;
/// A removal sends this message first, then `onStreamRemoved:eventContext:`.
- (void)onStream:(ZELStream*)stream removedWithEventContext:(ZELEventContext*)eventContext;
- (void)onStreamRemoved:(ZELStream*)stream eventContext:(ZELEventContext*)eventContext;
- (void)onStream:(ZELStream*)stream
    messagePublished:(ZELStreamMessage*)message
        eventContext:(ZELEventContext*)eventContext;
- (void)onStream:(ZELStream*)stream errorOccurred:(ZELError*)error;
@end
