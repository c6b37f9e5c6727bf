#import "OrvaloSyncClient+Testing.h"

#import "AutoreleasePool.h"
#import "CertificateCollection.h"
#import "ClientMetadata.h"
#import "ClientObservers.h"
#import "ClientStartUp.h"
#import "CppExceptionBoundary.h"
#import "DelegateMessages.h"
#import "Dispatch.h"
#import "FoundationStrings.h"
#import "LoggingSetup.h"
#import "MainQueueCompletion.h"
#import "ObjectOpening.h"
#import "OrvaloSyncClientConfigurationProvider.h"
#import "OrvaloSyncContinuationTokenStorage.h"
#import "PlatformLog.h"
#import "Retained.h"
#import "UIKit.h"
#import "ZELHelpers.h"

#include "Common/ErrorInfo.h"
#include "Common/Json.h"
#include "Common/Log.h"
#include "Common/ThreadedExecutor.h"
#include "Notify/INotificationClient.h"
#include "Pellwire/ClientFactory.h"
#include "Sync/ITSClient.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

using lumo::platform::logLine;
using lumo::platform::Retained;

namespace {

std::atomic<NSUInteger> publicLogLevel{ZELLogLevelOff};

/// The bundle a test gave in place of the main bundle, retained; nil when none.
std::mutex bundleForTestingMutex;
NSBundle* bundleForTesting = nil;

/// The active grant of the realtime session and the product the notification client serves.
const std::string SYNC_PRODUCT_ID = "data_sync";

lumo::TErrorInfo genericError(const char* message)
{
    return lumo::TErrorInfo(0, static_cast<std::uint32_t>(ZELErrorGeneric), message);
}

/// Holds `lock` for one scope, also when a C++ exception passes through.
class LockScope
{
public:
    explicit LockScope(NSLock* lock)
        : lock_(lock)
    {
        [lock_ lock];
    }
    ~LockScope() { [lock_ unlock]; }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    NSLock* lock_;
};

using CreationBlock = void (^)(ZELResult*, OrvaloSyncClient*);

/// The creation's completion block: each call queues one call of it on the main queue.
class CreationCompletion
{
public:
    explicit CreationCompletion(CreationBlock block)
        : holder_(std::make_shared<Holder>(block))
    {
    }

    void operator()(const lumo::TErrorInfo& error, OrvaloSyncClient* client) const
    {
        lumo::platform::AutoreleasePoolScope pool;
        auto holder = holder_;
        Retained<ZELResult*> result([ZELResult resultWithErrorInfo:error]);
        Retained<OrvaloSyncClient*> answer(error.isError() ? nil : client);
        dispatch_async(dispatch_get_main_queue(), ^{
            holder->block(result.get(), answer.get());
        });
    }

private:
    struct Holder
    {
        explicit Holder(CreationBlock given)
            : block(Block_copy(given))
        {
        }
        ~Holder() { Block_release(block); }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        CreationBlock block;
    };
    std::shared_ptr<Holder> holder_;
};

/// A token update's completion, answered once: when the update ends without an answer (its
/// future failed, or was dropped unset when the Pellwire client went), the last holder answers
/// "Client unavailable." so that the caller never waits for ever.
class TokenAnswer
{
public:
    explicit TokenAnswer(void (^completion)(ZELResult*))
        : complete_(lumo::platform::completionOnMainQueue(completion))
    {
    }
    ~TokenAnswer() { unavailable(); }
    TokenAnswer(const TokenAnswer&) = delete;
    TokenAnswer& operator=(const TokenAnswer&) = delete;

    void answer(const lumo::TErrorInfo& error)
    {
        if (!answered_.exchange(true))
            complete_(error);
    }
    /// The answer of an update that the client could not carry out: no client to send it, or the
    /// client stopped.
    void unavailable() { answer(genericError("Client unavailable.")); }

private:
    std::function<void(const lumo::TErrorInfo&)> complete_;
    std::atomic<bool> answered_{false};
};

}  // namespace

/// Everything the client holds beyond its Objective-C superclass.
struct OrvaloSyncClientState
{
    explicit OrvaloSyncClientState(const lumo::Timings& timings)
        : timings(timings)
    {
    }

    const lumo::Timings timings;
    std::shared_ptr<lumo::platform::ClientAnchor> anchor;
    /// Set when shutdown begins; shared with the token updates' continuations, which may outlive
    /// the client.
    const std::shared_ptr<std::atomic<bool>> disposing = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> shutDown{false};
    NSLock* lock = nil;  // retained; set once by the initialiser
    /// The delegate's messages under way; a change of delegate and shutdown wait for them.
    lumo::platform::DelegateMessages delegateMessages;

    /// Guards the fields below, each read or written briefly, never across a call into the core.
    std::mutex mutex;
    id<OrvaloSyncClientDelegate> delegate = nil;
    ZELReachability* reachability = nil;  // retained
    std::shared_ptr<lumo::ITSJsonParser> jsonParser;
    std::shared_ptr<lumo::ITSClient> syncClient;
    std::shared_ptr<lumo::pellwire::IClient> pellwire;
    std::shared_ptr<lumo::notify::INotificationClient> notificationClient;
    std::shared_ptr<lumo::ThreadedExecutor> threadExecutor;
    std::shared_ptr<CertificateCollection> certificateCollection;
    std::shared_ptr<lumo::platform::OrvaloSyncPellwireObserver> pellwireObserver;
    std::shared_ptr<lumo::platform::OrvaloSyncTransportStateObserver> transportStateObserver;

    template <typename T>
    std::shared_ptr<T> get(const std::shared_ptr<T>& field)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return field;
    }
    template <typename T>
    void set(std::shared_ptr<T>& field, std::shared_ptr<T> value)
    {
        std::lock_guard<std::mutex> guard(mutex);
        field = std::move(value);
    }
    template <typename T>
    std::shared_ptr<T> take(std::shared_ptr<T>& field)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return std::move(field);
    }
};

@implementation OrvaloSyncClientProperties

@synthesize region = _region;
@synthesize env = _env;
@synthesize envVer = _envVer;

- (instancetype)init
{
    self = [super init];
    if (self)
        _region = [@"us1" copy];
    return self;
}

- (id)copyWithZone:(NSZone*)zone
{
    OrvaloSyncClientProperties* copy = [[[self class] allocWithZone:zone] init];
    copy.region = self.region;
    copy.env = self.env;
    copy.envVer = self.envVer;
    return copy;
}

- (void)dealloc
{
    [_region release];
    [_env release];
    [_envVer release];
    [super dealloc];
}

@end

@implementation OrvaloSyncClient

+ (void)syncClientWithToken:(NSString*)token
                 properties:(OrvaloSyncClientProperties*)properties
                   delegate:(id<OrvaloSyncClientDelegate>)delegate
                 completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion
{
    [[[self alloc] initWithToken:token properties:properties delegate:delegate completion:completion] release];
}

- (instancetype)init
{
    return [self initWithoutComponents];
}

- (instancetype)initWithoutComponents
{
    self = [self initWithTimings:lumo::Timings{}];
    if (self)
        _state->lock = [NSLock new];
    return self;
}

/// The base of every initialiser: the state, empty, and the anchor.
- (instancetype)initWithTimings:(const lumo::Timings&)timings
{
    self = [super init];
    if (!self)
        return nil;
    _state = new OrvaloSyncClientState(timings);
    _state->anchor = std::make_shared<lumo::platform::ClientAnchor>(self);
    return self;
}

- (instancetype)initWithToken:(NSString*)token
                   properties:(OrvaloSyncClientProperties*)properties
                     delegate:(id<OrvaloSyncClientDelegate>)delegate
                   completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion
{
    return [self initWithToken:token properties:properties delegate:delegate timings:lumo::Timings{} completion:completion];
}

- (instancetype)initWithToken:(NSString*)token
                   properties:(OrvaloSyncClientProperties*)properties
                     delegate:(id<OrvaloSyncClientDelegate>)delegate
                      timings:(const lumo::Timings&)timings
                   completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion
{
    if (!completion)
    {
        NSLog(@"Error instantiating sync client - missing completion handler to receive new client.");
        [self release];
        return nil;
    }
    self = [self initWithTimings:timings];
    if (!self)
        return nil;

    std::string tag;
    lumo::platform::bytesFromString([self description], tag);
    lumo::platform::setUpLogging(
        tag, static_cast<spdlog::level::level_enum>([ZELHelpers internalLogLevelFrom:[OrvaloSyncClient logLevel]]));

    self.delegate = delegate;
    CreationCompletion done(completion);
    if (![token isKindOfClass:[NSString class]] || [token length] == 0)
        return [self failCreation:done message:"Empty or nil token provided."];

    _state->lock = [NSLock new];
    if (!properties)
        properties = [[OrvaloSyncClientProperties new] autorelease];

    NSBundle* bundle = [OrvaloSyncClient applicationBundle];
    NSURL* hostURL = lumo::platform::frameworkHostURL([bundle bundleURL]);
    if (hostURL && ![hostURL isEqual:[bundle bundleURL]])
    {
        NSBundle* host = [NSBundle bundleWithURL:hostURL];
        if (host)
            bundle = host;
    }
    NSString* frameworkPath = [bundle pathForResource:@"OrvaloSyncClient" ofType:@"framework" inDirectory:@"Frameworks"];
    if (!frameworkPath)
        return [self failCreation:done message:"Error instantiating client framework path."];

    // A file that is not UTF-8 text counts as missing: its certificates could not be read anyway.
    NSString* certificatePath = [frameworkPath stringByAppendingPathComponent:@"rootcert.pem"];
    NSData* certificateData = [[NSFileManager defaultManager] fileExistsAtPath:certificatePath]
                                  ? [NSData dataWithContentsOfFile:certificatePath]
                                  : nil;
    NSString* certificateText =
        certificateData ? [[[NSString alloc] initWithData:certificateData encoding:NSUTF8StringEncoding] autorelease]
                        : nil;
    std::string bundleText;
    if (!certificateText || !lumo::platform::bytesFromString(certificateText, bundleText))
        return [self failCreation:done message:"Error loading root certificate store."];
    _state->set(_state->certificateCollection, std::make_shared<CertificateCollection>(bundleText));

    NSDictionary* config = lumo::platform::serviceConfiguration([properties region]);
    if (!config)
        return [self failCreation:done message:"Invalid region."];

    if ([self initializeClientWithConfig:config token:token properties:properties completion:completion])
        return self;
    [self release];
    return nil;
}

+ (void)useBundleForTesting:(NSBundle*)bundle
{
    std::lock_guard<std::mutex> guard(bundleForTestingMutex);
    [bundle retain];
    [bundleForTesting release];
    bundleForTesting = bundle;
}

/// The bundle the framework is looked for in: the main bundle, unless a test gave another.
+ (NSBundle*)applicationBundle
{
    {
        std::lock_guard<std::mutex> guard(bundleForTestingMutex);
        if (bundleForTesting)
            return [[bundleForTesting retain] autorelease];
    }
    return [NSBundle mainBundle];
}

/// Reports a failed creation and lets go of the half-made client.
- (id)failCreation:(const CreationCompletion&)done message:(const char*)message
{
    done(genericError(message), nil);
    [self release];
    return nil;
}

- (BOOL)initializeClientWithConfig:(NSDictionary*)config
                             token:(NSString*)token
                        properties:(OrvaloSyncClientProperties*)properties
                        completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion
{
    std::string tokenText;
    if (![token isKindOfClass:[NSString class]] || !lumo::platform::bytesFromString(token, tokenText) ||
        tokenText.empty())
    {
        logLine(lumo::TLLogLevel::critical, "Invalid nil or empty token.");
        if (completion)
            CreationCompletion{completion}(genericError("Invalid nil or empty token."), nil);
        return NO;
    }
    if (!_state->lock)
        _state->lock = [NSLock new];
    {
        // One set-up per client, none once shutdown began (a pool made then would never be
        // stopped), and none without the certificates the initialiser loads.
        LockScope locked(_state->lock);
        if (*_state->disposing || _state->get(_state->threadExecutor) || !_state->get(_state->certificateCollection))
        {
            if (completion)
                CreationCompletion{completion}(genericError("Error instantiating sync client."), nil);
            return NO;
        }
        _state->set(_state->threadExecutor, std::make_shared<lumo::ThreadedExecutor>(16, std::string()));
    }

    // The set-up keeps its own copies: the caller may change what it passed once this returns.
    Retained<OrvaloSyncClient*> client(self);
    Retained<NSDictionary*> configuration([[config copy] autorelease]);
    Retained<OrvaloSyncClientProperties*> ownProperties(
        [[(properties ? properties : [[OrvaloSyncClientProperties new] autorelease]) copy] autorelease]);
    std::shared_ptr<CreationCompletion> done;
    if (completion)
        done = std::make_shared<CreationCompletion>(completion);
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_BACKGROUND, 0), ^{
        [client.get() setUpWithConfig:configuration.get()
                                token:tokenText
                           properties:ownProperties.get()
                           completion:done.get()];
    });
    return YES;
}

/// The background set-up: builds the components under the client's lock and answers the caller
/// once. A client that began shutting down first builds nothing.
- (void)setUpWithConfig:(NSDictionary*)config
                  token:(const std::string&)token
             properties:(OrvaloSyncClientProperties*)properties
             completion:(const CreationCompletion*)completion
{
    LockScope locked(_state->lock);
    bool built = false;
    if (!*_state->disposing)
    {
        auto failure = lumo::platform::catchCppException(
            [&] { built = [self buildComponentsWithConfig:config token:token properties:properties]; });
        if (failure)
            logLine(lumo::TLLogLevel::critical, "Sync client set-up failed: " + *failure);
    }
    if (!completion)
        return;
    if (built)
        (*completion)(lumo::TErrorInfo(), self);
    else
        (*completion)(genericError("Error instantiating sync client."), nil);
}

- (bool)buildComponentsWithConfig:(NSDictionary*)config
                            token:(const std::string&)token
                       properties:(OrvaloSyncClientProperties*)properties
{
    [self setupAppLifecycleListenersWithProperties:properties];

    auto configuration =
        std::make_shared<OrvaloSyncClientConfigurationProvider>(lumo::platform::mapFromStringDictionary(config));
    auto tokenStorage = std::make_shared<OrvaloSyncContinuationTokenStorage>();
    lumo::ClientMetadata metadata = [self clientMetadataWithProperties:properties];
    auto pellwireObserver = std::make_shared<lumo::platform::OrvaloSyncPellwireObserver>(_state->anchor);
    _state->set(_state->pellwireObserver, pellwireObserver);

    auto certificates = _state->get(_state->certificateCollection);
    auto threadExecutor = _state->get(_state->threadExecutor);
    if (!certificates || !threadExecutor)
        return false;
    std::weak_ptr<lumo::AbstractExecutor> pool = threadExecutor;

    lumo::AuthData authData(token, SYNC_PRODUCT_ID, *certificates, tokenStorage, nullptr);
    auto pellwire =
        lumo::pellwire::ClientFactory::create(pool, std::move(authData), configuration, metadata, _state->timings);
    if (!pellwire)
        return false;
    _state->set(_state->pellwire, pellwire);
    pellwire->addObserver(pellwireObserver);
    pellwire->connect();

    auto parser = lumo::ITSFactory::createParser();
    if (!parser)
        return false;
    _state->set(_state->jsonParser, parser);

    auto notificationClient = lumo::notify::NotificationClientFactory::CreateNotificationClient(
        pool, std::shared_ptr<lumo::notify::IModuleProxy>(), token, pellwire, configuration, _state->timings);
    if (!notificationClient)
        return false;
    _state->set(_state->notificationClient, notificationClient);
    notificationClient->Init(SYNC_PRODUCT_ID);

    auto transportStateObserver = std::make_shared<lumo::platform::OrvaloSyncTransportStateObserver>(_state->anchor);
    _state->set(_state->transportStateObserver, transportStateObserver);
    notificationClient->AddTransportObserver(transportStateObserver);

    lumo::TSClientInfo clientInfo;
    clientInfo.sdk = "iOS";
    clientInfo.sdkVer = "0.1.0";
    auto syncClient = lumo::ITSFactory::createClient(pool, parser, notificationClient, notificationClient, pellwire,
                                                     configuration, clientInfo, _state->timings);
    if (!syncClient)
        return false;
    _state->set(_state->syncClient, syncClient);
    return true;
}

- (lumo::ClientMetadata)clientMetadataWithProperties:(OrvaloSyncClientProperties*)properties
{
    return lumo::platform::clientMetadata([properties env], [properties envVer], [UIDevice currentDevice],
                                          [[NSBundle mainBundle] infoDictionary]);
}

// MARK: - Life cycle and reachability

- (void)setupAppLifecycleListenersWithProperties:(OrvaloSyncClientProperties*)properties
{
    NSString* dataService =
        [lumo::platform::serviceConfiguration([properties region]) objectForKey:@"LUMODataServiceAddr"];
    Retained<NSString*> host(dataService ? [[NSURL URLWithString:dataService] host] : nil);
    lumo::platform::withClientOnMainQueue(_state->anchor, ^(OrvaloSyncClient* client) {
        [client installReachabilityForHost:host.get()];
    });

    NSNotificationCenter* center = [NSNotificationCenter defaultCenter];
    [center addObserver:self
               selector:@selector(applicationWillTerminate:)
                   name:UIApplicationWillTerminateNotification
                 object:nil];
    [center addObserver:self
               selector:@selector(applicationWillEnterForeground:)
                   name:UIApplicationWillEnterForegroundNotification
                 object:nil];
    [center addObserver:self
               selector:@selector(reachabilityChanged:)
                   name:kZELReachabilityChangedNotification
                 object:nil];
}

/// On the main queue: the first watcher of the data service's host, unless shutdown began. The
/// check and the store share the lock that shutdown takes the watcher under, so no watcher is
/// left running after it.
- (void)installReachabilityForHost:(NSString*)host
{
    std::lock_guard<std::mutex> guard(_state->mutex);
    if (*_state->disposing || _state->reachability || !host)
        return;
    ZELReachability* watcher = [ZELReachability reachabilityWithHostName:host];
    if (!watcher)
        return;
    _state->reachability = [watcher retain];
    [watcher startNotifier];
}

- (void)teardownAppLifecycleListeners
{
    [[NSNotificationCenter defaultCenter] removeObserver:self];
    ZELReachability* watcher = nil;
    {
        std::lock_guard<std::mutex> guard(_state->mutex);
        std::swap(watcher, _state->reachability);
    }
    if (watcher)
    {
        // The notifier belongs to the main run loop: stop it there.
        Retained<ZELReachability*> held(watcher);
        dispatch_async(dispatch_get_main_queue(), ^{
            [held.get() stopNotifier];
        });
        [watcher release];
    }
}

- (void)applicationWillTerminate:(NSNotification*)notification
{
    (void)notification;
    logLine(lumo::TLLogLevel::debug, "application will terminate received, shutting down");
    [self shutdown];
}

- (void)applicationWillEnterForeground:(NSNotification*)notification
{
    (void)notification;
    logLine(lumo::TLLogLevel::debug, "application entered foreground, requesting pellwire reconnect if needed");
    if (auto pellwire = [self pellwire])
        pellwire->reconnect();
}

- (void)reachabilityChanged:(NSNotification*)notification
{
    id object = [notification object];
    auto pellwire = [self pellwire];
    if (object && pellwire && [object isKindOfClass:[ZELReachability class]])
    {
        ZELNetworkStatus status = [static_cast<ZELReachability*>(object) currentReachabilityStatus];
        if (status == ZELReachableViaWiFi || status == ZELReachableViaWWAN)
        {
            logLine(lumo::TLLogLevel::debug, "network is now reachable, requesting pellwire reconnect if needed");
            pellwire->reconnect();
            return;
        }
    }
    logLine(lumo::TLLogLevel::debug, "network is no longer reachable");
}

// MARK: - Tokens and connection state

- (void)updateToken:(NSString*)token completion:(void (^)(ZELResult* result))completion
{
    auto complete = lumo::platform::completionOnMainQueue(completion);
    if (![self pellwire] || ![self syncClient])
    {
        complete(genericError("Error updating token, invalid client."));
        return;
    }
    std::string tokenText;
    if (![token isKindOfClass:[NSString class]] || !lumo::platform::bytesFromString(token, tokenText) ||
        tokenText.empty())
    {
        complete(genericError("Error updating token, nil or empty token provided."));
        return;
    }
    Retained<OrvaloSyncClient*> client(self);
    auto answer = std::make_shared<TokenAnswer>(completion);
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_BACKGROUND, 0), ^{
        [client.get() runTokenUpdate:tokenText answer:answer];
    });
}

/// The background step of a token update.
- (void)runTokenUpdate:(const std::string&)token answer:(const std::shared_ptr<TokenAnswer>&)answer
{
    if (*_state->disposing)
        return answer->unavailable();
    LockScope locked(_state->lock);
    auto pellwire = [self pellwire];
    if (!pellwire || ![self syncClient])
    {
        logLine(lumo::TLLogLevel::critical, "Error updating token, invalid client.");
        return answer->unavailable();
    }
    // An update that fails instead of answering leaves the answer to the holder's last copy.
    std::shared_ptr<const std::atomic<bool>> disposing = _state->disposing;
    auto failure = lumo::platform::catchCppException([&] {
        pellwire->updateToken(token).then(
            [answer, disposing](const lumo::TOperationResult<void, lumo::TSharedError>& result) {
                if (result.error == lumo::TSharedError::None)
                    return answer->answer(lumo::TErrorInfo());
                // Shutdown stops the Pellwire client, which fails the updates in flight: the
                // stop is the cause, not the server.
                if (*disposing)
                    return answer->unavailable();
                logLine(lumo::TLLogLevel::critical, "Token update operation unsuccessful: " + result.message);
                answer->answer(genericError("Updated token was rejected by server."));
            });
    });
    if (failure)
        answer->unavailable();
}

- (ZELClientConnectionState)connectionState
{
    auto observer = _state ? _state->get(_state->transportStateObserver) : nullptr;
    return observer ? observer->state() : ZELClientConnectionStateUnknown;
}

- (void)onConnectionStateChanged:(ZELClientConnectionState)state
{
    logLine(lumo::TLLogLevel::debug, "onConnectionStateChanged moved to state " + std::to_string(state));
    [self tellDelegate:@selector(syncClient:connectionStateChanged:)
                  with:^(id<OrvaloSyncClientDelegate> delegate, OrvaloSyncClient* client) {
                      [delegate syncClient:client connectionStateChanged:state];
                  }];
}

- (void)onTokenExpired
{
    [self tellDelegate:@selector(syncClientTokenExpired:)
                  with:^(id<OrvaloSyncClientDelegate> delegate, OrvaloSyncClient* client) {
                      [delegate syncClientTokenExpired:client];
                  }];
}

- (void)onTokenAboutToExpire
{
    [self tellDelegate:@selector(syncClientTokenWillExpire:)
                  with:^(id<OrvaloSyncClientDelegate> delegate, OrvaloSyncClient* client) {
                      [delegate syncClientTokenWillExpire:client];
                  }];
}

- (void)raiseDelegateErrorWithString:(NSString*)message code:(NSUInteger)code
{
    std::string text;
    lumo::platform::bytesFromString(message, text);
    logLine(lumo::TLLogLevel::critical, text);
    if (*_state->disposing)
        return;
    Retained<ZELError*> error([ZELError errorObjectWithErrorString:message errorCode:static_cast<NSInteger>(code)]);
    [self tellDelegate:@selector(syncClient:errorReceived:)
                  with:^(id<OrvaloSyncClientDelegate> delegate, OrvaloSyncClient* client) {
                      [delegate syncClient:client errorReceived:error.get()];
                  }];
}

/// Queues `send` to the delegate on the main queue, where it runs only while the client is still
/// there and has not begun to shut down, and only when the delegate (read then) implements
/// `message`. The message is under way from before that check until `send` has returned, and
/// `shutdown` and `setDelegate:` wait for it: once either returns, the delegate it let go of hears
/// nothing, whether the message was queued before or raised after, and the application may free
/// that delegate at once.
- (void)tellDelegate:(SEL)message with:(void (^)(id<OrvaloSyncClientDelegate> delegate, OrvaloSyncClient* client))send
{
    if (*_state->disposing)
        return;
    lumo::platform::withClientOnMainQueue(_state->anchor, ^(OrvaloSyncClient* client) {
        lumo::platform::DelegateMessage underWay(client->_state->delegateMessages);
        // A shutdown begun is enough: the gate closes only once it has marked the client disposing.
        if (!underWay.started() || client.isClientDisposing)
            return;
        id<OrvaloSyncClientDelegate> delegate = client.delegate;
        if ([delegate respondsToSelector:message])
            send(delegate, client);
    });
}

// MARK: - Shutdown

- (void)shutdown
{
    if (!_state)
        return;
    *_state->disposing = true;
    // Waited for before the lock: the delegate message under way may itself call shutdown.
    _state->delegateMessages.close(
        [] { logLine(lumo::TLLogLevel::debug, "shutdown waits for the delegate message under way"); });
    LockScope locked(_state->lock);
    [self teardownAppLifecycleListeners];
    if (!_state->shutDown)
    {
        auto syncClient = _state->get(_state->syncClient);
        auto notificationClient = _state->get(_state->notificationClient);
        auto transportStateObserver = _state->get(_state->transportStateObserver);
        auto pellwire = _state->get(_state->pellwire);
        auto pellwireObserver = _state->get(_state->pellwireObserver);
        auto threadExecutor = _state->get(_state->threadExecutor);
        // Each step runs even when one before it failed: what is left running would outlive the client.
        auto step = [](const char* what, const std::function<void()>& body) {
            if (auto failure = lumo::platform::catchCppException(body))
                logLine(lumo::TLLogLevel::critical, std::string(what) + " failed during shutdown: " + *failure);
        };
        if (syncClient)
            step("sync client", [&] { syncClient->shutdown(0); });
        if (notificationClient)
            step("notification client", [&] {
                if (transportStateObserver)
                    notificationClient->RemoveTransportObserver(transportStateObserver);
                notificationClient->Shutdown();
            });
        if (pellwire)
            step("pellwire client", [&] {
                if (pellwireObserver)
                    pellwire->removeObserver(pellwireObserver);
                pellwire->stop();
            });
        if (threadExecutor)
            step("thread pool", [&] { threadExecutor->stop(); });

        // Released only now that no pool thread runs their code; the certificates after the
        // Pellwire client whose authentication record refers to them.
        syncClient.reset();
        _state->take(_state->syncClient).reset();
        transportStateObserver.reset();
        _state->take(_state->transportStateObserver).reset();
        notificationClient.reset();
        _state->take(_state->notificationClient).reset();
        pellwireObserver.reset();
        _state->take(_state->pellwireObserver).reset();
        pellwire.reset();
        _state->take(_state->pellwire).reset();
        _state->take(_state->certificateCollection).reset();
        threadExecutor.reset();
        _state->take(_state->threadExecutor).reset();
        _state->shutDown = true;
    }
    lumo::platform::dropLoggers();
}

- (oneway void)release
{
    // The last release clears the anchor under its lock first, so that no thread of the library
    // can take a new reference to a client being deallocated.
    lumo::platform::AnchoredRelease scope(_state ? _state->anchor.get() : nullptr, self);
    [super release];
}

- (void)dealloc
{
    if (_state)
    {
        [self shutdown];
        [_state->lock release];
        {
            std::lock_guard<std::mutex> guard(_state->mutex);
            [_state->reachability release];
            _state->reachability = nil;
        }
        delete _state;
        _state = nullptr;
    }
    [super dealloc];
}

// MARK: - Accessors

- (id<OrvaloSyncClientDelegate>)delegate
{
    std::lock_guard<std::mutex> guard(_state->mutex);
    return _state->delegate;
}

- (void)setDelegate:(id<OrvaloSyncClientDelegate>)delegate
{
    _state->delegateMessages.whenIdle(
        [&] {
            std::lock_guard<std::mutex> guard(_state->mutex);
            _state->delegate = delegate;
        },
        [] { logLine(lumo::TLLogLevel::debug, "the change of delegate waits for the delegate message under way"); });
}

- (ZELReachability*)reachability
{
    std::lock_guard<std::mutex> guard(_state->mutex);
    return [[_state->reachability retain] autorelease];
}

- (void)setReachability:(ZELReachability*)reachability
{
    ZELReachability* old = nil;
    {
        std::lock_guard<std::mutex> guard(_state->mutex);
        old = _state->reachability;
        _state->reachability = [reachability retain];
    }
    [old release];
}

- (BOOL)isClientDisposing
{
    return *_state->disposing ? YES : NO;
}

- (BOOL)isShutdown
{
    return _state->shutDown ? YES : NO;
}

- (NSLock*)syncClientLock
{
    return _state->lock;
}

- (std::shared_ptr<lumo::ITSClient>)syncClient
{
    return _state->get(_state->syncClient);
}

- (std::shared_ptr<lumo::pellwire::IClient>)pellwire
{
    return _state->get(_state->pellwire);
}

- (std::shared_ptr<lumo::notify::INotificationClient>)notificationClient
{
    return _state->get(_state->notificationClient);
}

- (std::shared_ptr<lumo::ThreadedExecutor>)threadExecutor
{
    return _state->get(_state->threadExecutor);
}

- (std::shared_ptr<lumo::ITSJsonParser>)jsonParser
{
    return _state->get(_state->jsonParser);
}

- (BOOL)holdsAnyComponent
{
    std::lock_guard<std::mutex> guard(_state->mutex);
    return (_state->syncClient || _state->pellwire || _state->notificationClient || _state->threadExecutor ||
            _state->certificateCollection || _state->pellwireObserver || _state->transportStateObserver)
               ? YES
               : NO;
}

// MARK: - Process-wide

+ (void)setLogLevel:(ZELLogLevel)logLevel
{
    if (logLevel > ZELLogLevelTrace)
        return;
    publicLogLevel = logLevel;
    spdlog::set_level(static_cast<spdlog::level::level_enum>([ZELHelpers internalLogLevelFrom:logLevel]));
}

+ (ZELLogLevel)logLevel
{
    return static_cast<ZELLogLevel>(publicLogLevel.load());
}

+ (NSString*)sdkName
{
    return @"orvalo-sync-ios";
}

+ (NSString*)sdkVersion
{
    return @"0.1.0";
}

+ (NSString*)sdkVersionExtended
{
    return @"0.1.0.b1-local";
}

- (NSString*)version
{
    return [OrvaloSyncClient sdkVersion];
}

- (NSString*)versionExtended
{
    return [OrvaloSyncClient sdkVersionExtended];
}

// MARK: - Opening objects

- (void)openDocumentWithOptions:(ZELOpenOptions*)options
                       delegate:(id<ZELDocumentDelegate>)delegate
                     completion:(void (^)(ZELResult* result, ZELDocument* document))completion
{
    lumo::platform::openDocument(completion && options ? [self syncClient] : nullptr, options, delegate, completion);
}

- (void)openListWithOptions:(ZELOpenOptions*)options
                   delegate:(id<ZELListDelegate>)delegate
                 completion:(void (^)(ZELResult* result, ZELList* list))completion
{
    lumo::platform::openList(completion && options ? [self syncClient] : nullptr, options, delegate, completion);
}

- (void)openMapWithOptions:(ZELOpenOptions*)options
                  delegate:(id<ZELMapDelegate>)delegate
                completion:(void (^)(ZELResult* result, ZELMap* map))completion
{
    lumo::platform::openMap(completion && options ? [self syncClient] : nullptr, options, delegate, completion);
}

- (void)openStreamWithOptions:(ZELOpenOptions*)options
                     delegate:(id<ZELStreamDelegate>)delegate
                   completion:(void (^)(ZELResult* result, ZELStream* stream))completion
{
    lumo::platform::openStream(completion && options ? [self syncClient] : nullptr, options, delegate, completion);
}

@end
