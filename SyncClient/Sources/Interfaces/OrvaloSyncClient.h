#pragma once

#import <Foundation/Foundation.h>

#import "ZELError.h"
#import "ZELLogLevel.h"
#import "ZELReachability.h"
#import "ZELResult.h"

/// The connection state the client reports.
typedef NS_ENUM(NSInteger, ZELClientConnectionState) {
    ZELClientConnectionStateUnknown = 0,
    ZELClientConnectionStateDisconnected = 1,
    ZELClientConnectionStateConnected = 2,
    ZELClientConnectionStateConnecting = 3,
    /// The credentials or the server's certificate were refused (a close with 401, an expired
    /// token's 410). The client stays disconnected until updateToken:completion: gives it a token.
    ZELClientConnectionStateDenied = 4,
    /// Any other fatal error (the server could not read the protocol: 406, 417). The client stays
    /// disconnected until updateToken:completion: connects it again.
    ZELClientConnectionStateError = 5,
};

@class OrvaloSyncClient;

/// What the application hears from its client; every message arrives on the main queue and only
/// when the delegate responds to it.
@protocol OrvaloSyncClientDelegate <NSObject>
@optional
- (void)syncClient:(OrvaloSyncClient*)client connectionStateChanged:(ZELClientConnectionState)state;
/// The token was refused as expired: give the client a new one with updateToken:completion:.
- (void)syncClientTokenExpired:(OrvaloSyncClient*)client;
/// The token is about to expire.
- (void)syncClientTokenWillExpire:(OrvaloSyncClient*)client;
- (void)syncClient:(OrvaloSyncClient*)client errorReceived:(ZELError*)error;
@end

/// The client's reaction to the transport's connection state.
@protocol OrvaloSyncTransportStateObserverDelegate <NSObject>
- (void)onConnectionStateChanged:(ZELClientConnectionState)state;
@end

/// The client's reaction to the realtime connection's token events.
@protocol OrvaloSyncPellwireListenerDelegate <NSObject>
- (void)onTokenExpired;
- (void)onTokenAboutToExpire;
@end

/// How a client is made. A copy keeps every value.
@interface OrvaloSyncClientProperties : NSObject <NSCopying>
{
    NSString* _region;
    NSString* _env;
    NSString* _envVer;
}
/// The region whose services the client uses, "us1" by default: lower-case letters, digits and
/// "-" only.
@property (nonatomic, copy) NSString* region;
/// The application's environment name and version, told to the service; nil by default.
@property (nonatomic, retain) NSString* env;
@property (nonatomic, retain) NSString* envVer;
@end

struct OrvaloSyncClientState;

@class ZELDocument;
@class ZELList;
@class ZELMap;
@class ZELOpenOptions;
@class ZELStream;
@protocol ZELDocumentDelegate;
@protocol ZELListDelegate;
@protocol ZELMapDelegate;
@protocol ZELStreamDelegate;


/// The client of the sync service: it builds, owns and shuts down everything the library runs.
///
/// Every completion block and every delegate message runs on the main queue, never inside the
/// call. Methods may be called from any thread, except `shutdown`, which must not be called from
/// a thread of the library itself.
@interface OrvaloSyncClient : NSObject <OrvaloSyncTransportStateObserverDelegate, OrvaloSyncPellwireListenerDelegate>
{
    struct OrvaloSyncClientState* _state;
}

/// A client is made only with a token, by the two calls below. A plain `init` or `new` that still
/// happens (through the runtime or a subclass) makes a client without components, whose every call
/// completes with an error.
- (instancetype)init __attribute__((unavailable("use syncClientWithToken:properties:delegate:completion:")));
+ (instancetype)new __attribute__((unavailable("use syncClientWithToken:properties:delegate:completion:")));

/// Creates a client and hands it to `completion` once it is set up, or a failed result and nil.
/// Keeps no reference to the client: the application holds it from the completion on.
+ (void)syncClientWithToken:(NSString*)token
                 properties:(OrvaloSyncClientProperties*)properties
                   delegate:(id<OrvaloSyncClientDelegate>)delegate
                 completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion;

/// The client at once, or nil when a check fails (the completion then reports why, unless it is
/// nil). Its components exist once `completion` has been called with success.
- (instancetype)initWithToken:(NSString*)token
                   properties:(OrvaloSyncClientProperties*)properties
                     delegate:(id<OrvaloSyncClientDelegate>)delegate
                   completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion;

/// Starts the background set-up with `config` (service address keys to addresses); YES when it
/// was started. Called by the initialiser.
- (BOOL)initializeClientWithConfig:(NSDictionary*)config
                             token:(NSString*)token
                        properties:(OrvaloSyncClientProperties*)properties
                        completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion;

/// Replaces the access token; the completion (may be nil) tells whether the service took it. A
/// client that is denied or in error connects with it; a token that the service refuses when the
/// session starts fails the completion, and the client stays denied without trying it again.
- (void)updateToken:(NSString*)token completion:(void (^)(ZELResult* result))completion;

/// Stops everything the client built. May be called any number of times, from any thread of the
/// application, also from inside a delegate message.
- (void)shutdown;

/// Tells the delegate of an error (logged at critical level).
- (void)raiseDelegateErrorWithString:(NSString*)message code:(NSUInteger)code;

/// Held without a retain: the application keeps its delegate alive while the client may call it,
/// which ends with `shutdown`, or for the delegate replaced, with the change: from then on no
/// message reaches it, not even one queued before. Both wait for a delegate message already under
/// way on the main queue, unless they are called from inside it.
@property (nonatomic, assign) id<OrvaloSyncClientDelegate> delegate;
/// The watcher of the data service's host; nil until the main queue has created it and after
/// shutdown.
@property (nonatomic, retain) ZELReachability* reachability;
@property (nonatomic, readonly) ZELClientConnectionState connectionState;
@property (nonatomic, readonly) BOOL isClientDisposing;
@property (nonatomic, readonly) BOOL isShutdown;
@property (nonatomic, readonly) NSLock* syncClientLock;

/// Sets the process-wide log level, for every logger at once, when `logLevel` is between
/// ZELLogLevelOff and ZELLogLevelTrace; any other value is ignored. Logging is off until the
/// application raises the level. Any thread.
+ (void)setLogLevel:(ZELLogLevel)logLevel;
+ (ZELLogLevel)logLevel;

/// "orvalo-sync-ios"
+ (NSString*)sdkName;
/// "0.1.0"
+ (NSString*)sdkVersion;
/// "0.1.0.b1-local"
+ (NSString*)sdkVersionExtended;

- (NSString*)version;
- (NSString*)versionExtended;

/// Opening objects. Each call makes its own wrapper, also for an object already open through
/// another call; the delegate (may be nil) hears that wrapper's events and is not retained: the
/// application keeps it alive for as long as it keeps the wrapper. The completion runs once on the
/// main queue, never inside the call, with the result and the wrapper (nil on failure), before
/// the delegate's opened message; a nil completion opens nothing. Any thread.
- (void)openDocumentWithOptions:(ZELOpenOptions*)options
                       delegate:(id<ZELDocumentDelegate>)delegate
                     completion:(void (^)(ZELResult* result, ZELDocument* document))completion;
- (void)openListWithOptions:(ZELOpenOptions*)options
                   delegate:(id<ZELListDelegate>)delegate
                 completion:(void (^)(ZELResult* result, ZELList* list))completion;
- (void)openMapWithOptions:(ZELOpenOptions*)options
                  delegate:(id<ZELMapDelegate>)delegate
                completion:(void (^)(ZELResult* result, ZELMap* map))completion;
- (void)openStreamWithOptions:(ZELOpenOptions*)options
                     delegate:(id<ZELStreamDelegate>)delegate
                   completion:(void (^)(ZELResult* result, ZELStream* stream))completion;

@end

