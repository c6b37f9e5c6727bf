#import "ClientTestSupport.h"

#import "Dispatch.h"
#import "FoundationStrings.h"

#include <unistd.h>

#include <filesystem>

namespace clienttest {

namespace {

// GNUstep settles the main bundle of a program X in folder D on D/Resources/X only when that
// folder exists at the first look, and finds resources that appear later only in folders it has
// seen: the framework folder is made before anything runs.
const bool bundleFolderMade = [] {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        std::filesystem::create_directories(program.parent_path() / "Resources" / program.filename() / "Frameworks" /
                                                "OrvaloSyncClient.framework",
                                            error);
    return !error;
}();

NSString* frameworkPath()
{
    return [[[[NSBundle mainBundle] bundlePath] stringByAppendingPathComponent:@"Frameworks"]
        stringByAppendingPathComponent:@"OrvaloSyncClient.framework"];
}

}  // namespace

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

bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return lumo::standin::runMainQueueUntil(done, limit);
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

@implementation GatewayClient

+ (void)setGatewayURL:(NSString*)url
{
    [gatewayURL release];
    gatewayURL = [url copy];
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
    return [super initializeClientWithConfig:local token:token properties:properties completion:completion];
}

@end
