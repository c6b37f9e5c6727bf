#import "ClientTestSupport.h"

#import "AutoreleasePool.h"
#import "Dispatch.h"
#import "FoundationStrings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace clienttest {

namespace {

/// The bundle clients look for their framework folder in: one per process, so that processes of
/// this program running side by side (its shards, repeated runs) never remove or rewrite each
/// other's certificate file. Made before any test runs; the folder is removed when the program
/// ends.
class OwnBundle : public ::testing::Environment
{
public:
    static const std::filesystem::path& folder()
    {
        static const std::filesystem::path made =
            std::filesystem::temp_directory_path() / ("lumo_tests_SyncClientObjC." + std::to_string(getpid()));
        return made;
    }

    void SetUp() override { useOwnBundle(); }
    void TearDown() override { removeOwnBundle(); }
};

const auto* ownBundle = ::testing::AddGlobalTestEnvironment(new OwnBundle);

NSString* frameworkPath()
{
    const auto folder = OwnBundle::folder() / "Frameworks" / "OrvaloSyncClient.framework";
    return lumo::platform::stringFromBytes(folder.string());
}

}  // namespace

void useOwnBundle()
{
    // GNUstep finds resources that appear later only in folders it has seen: the framework
    // folder is made before the bundle is.
    std::error_code error;
    std::filesystem::create_directories(OwnBundle::folder() / "Frameworks" / "OrvaloSyncClient.framework", error);
    // Set once and kept (also through repeated runs, which call this again): GNUstep keeps its
    // bundles for the life of the process.
    static const bool bundleSet = [] {
        lumo::platform::AutoreleasePoolScope pool;
        NSString* path = lumo::platform::stringFromBytes(OwnBundle::folder().string());
        [OrvaloSyncClient useBundleForTesting:[NSBundle bundleWithPath:path]];
        return true;
    }();
    (void)bundleSet;
}

void removeOwnBundle()
{
    std::error_code error;
    std::filesystem::remove_all(OwnBundle::folder(), error);
}

void writeRootCertificates(const std::string& pem)
{
    NSString* folder = frameworkPath();
    [[NSFileManager defaultManager] createDirectoryAtPath:folder
                              withIntermediateDirectories:YES
                                               attributes:nil
                                                    error:NULL];
    NSData* data = [NSData dataWithBytes:pem.data() length:pem.size()];
    [data writeToFile:[folder stringByAppendingPathComponent:@"rootcert.pem"] atomically:YES];
}

void removeFramework()
{
    [[NSFileManager defaultManager] removeItemAtPath:frameworkPath() error:NULL];
}

void removeRootCertificates()
{
    [[NSFileManager defaultManager] removeItemAtPath:[frameworkPath() stringByAppendingPathComponent:@"rootcert.pem"]
                                               error:NULL];
}

bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return lumo::standin::runMainQueueUntil(done, limit);
}

bool eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        runMainUntil(done, std::chrono::milliseconds(10));
    return done();
}

void settle()
{
    for (int round = 0; round < 3; ++round)
    {
        lumo::standin::waitForBackgroundQueue(std::chrono::seconds(30));
        lumo::standin::drainMainQueue();
    }
}

Creation::Creation()
{
    Creation* self = this;
    completion = Block_copy(^(ZELResult* given, OrvaloSyncClient* made) {
        ++self->calls;
        self->result = lumo::platform::Retained<ZELResult*>(given);
        self->client = lumo::platform::Retained<OrvaloSyncClient*>(made);
    });
}

Creation::~Creation()
{
    Block_release(completion);
}

std::pair<long, std::string> Creation::error() const
{
    ZELError* error = [result.get() error];
    std::string text;
    lumo::platform::bytesFromString([error localizedDescription], text);
    return {static_cast<long>([error code]), text};
}

TokenUpdate::TokenUpdate()
{
    TokenUpdate* self = this;
    completion = Block_copy(^(ZELResult* given) {
        ++self->calls;
        self->result = lumo::platform::Retained<ZELResult*>(given);
    });
}

TokenUpdate::~TokenUpdate()
{
    Block_release(completion);
}

std::string TokenUpdate::message() const
{
    std::string text;
    lumo::platform::bytesFromString([[result.get() error] localizedDescription], text);
    return text;
}

}  // namespace clienttest

@implementation RecordingDelegate

- (instancetype)init
{
    self = [super init];
    if (self)
        _states = [NSMutableArray new];
    return self;
}

- (void)dealloc
{
    [_states release];
    [super dealloc];
}

- (NSArray*)states
{
    return _states;
}

- (int)expired
{
    return _expired;
}

- (int)willExpire
{
    return _willExpire;
}

- (int)errors
{
    return _errors;
}

- (NSInteger)lastState
{
    return [_states count] ? [[_states lastObject] integerValue] : -1;
}

- (void)syncClient:(OrvaloSyncClient*)client connectionStateChanged:(ZELClientConnectionState)state
{
    (void)client;
    [_states addObject:[NSNumber numberWithInteger:state]];
}

- (void)syncClientTokenExpired:(OrvaloSyncClient*)client
{
    (void)client;
    ++_expired;
}

- (void)syncClientTokenWillExpire:(OrvaloSyncClient*)client
{
    (void)client;
    ++_willExpire;
}

- (void)syncClient:(OrvaloSyncClient*)client errorReceived:(ZELError*)error
{
    (void)client;
    (void)error;
    ++_errors;
}

@end

static NSString* gatewayURL = nil;
static NSDictionary* extraConfiguration = nil;

@implementation GatewayClient

+ (void)setGatewayURL:(NSString*)url
{
    [gatewayURL release];
    gatewayURL = [url copy];
}

+ (void)setExtraConfiguration:(NSDictionary*)extra
{
    [extraConfiguration release];
    extraConfiguration = [extra copy];
}

- (BOOL)initializeClientWithConfig:(NSDictionary*)config
                             token:(NSString*)token
                        properties:(OrvaloSyncClientProperties*)properties
                        completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion
{
    // Nothing may leave the machine: every address is local, a closed port unless a test set a
    // gateway.
    NSMutableDictionary* local = [[config mutableCopy] autorelease];
    for (NSString* key in config)
        [local setObject:@"https://127.0.0.1:9" forKey:key];
    [local setObject:(gatewayURL ? gatewayURL : @"ws://127.0.0.1:9") forKey:@"LUMOPellwireServiceAddr"];
    // Data-service requests travel inside the realtime connection, so the gateway answers them
    // whatever the host; a name without a port keeps the service URLs it answers with comparable.
    if (gatewayURL)
        [local setObject:@"https://cds.test" forKey:@"LUMODataServiceAddr"];
    if (extraConfiguration)
        [local addEntriesFromDictionary:extraConfiguration];
    return [super initializeClientWithConfig:local token:token properties:properties completion:completion];
}

@end
