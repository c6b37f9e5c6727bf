// lumo-objc-example: an Objective-C program built against the installed library. It makes an
// OrvaloSyncClient whose realtime connection goes to the gateway at --url, opens the document
// "lumo-objc-example" (creating it when it does not exist), writes to it and shuts the client down.
//
//   lumo-objc-example --url wss://HOST:PORT
//
// The client trusts the root certificates in its framework, which the build placed in the
// program's main bundle (lumo_bundle_framework in CMakeLists.txt). Completions run on the main
// queue, which this program runs on its main thread. Exits 0 when the document was opened and
// written, 1 when a step failed, 2 on bad arguments.

#import <Foundation/Foundation.h>

#import "Dispatch.h"
#import "OrvaloSyncClient.h"
#import "ZELDocument.h"
#import "ZELError.h"
#import "ZELOpenOptions.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

constexpr std::chrono::seconds WAIT{60};  // a step that takes longer has failed

NSString* gatewayURL = nil;

/// What a completion brought. The completion keeps it alive too, so one that comes after the
/// program gave up waiting lands safely.
struct Answer
{
    bool arrived = false;
    ZELResult* result = nil;
    id value = nil;
    ~Answer()
    {
        [result release];
        [value release];
    }
};
using Completion = void (^)(ZELResult* result, id value);

/// Starts an operation with a completion and runs the main queue until the completion ran, or the
/// wait is over.
std::shared_ptr<Answer> await(void (^start)(Completion done))
{
    auto answer = std::make_shared<Answer>();
    start(^(ZELResult* result, id value) {
        answer->result = [result retain];
        answer->value = [value retain];
        answer->arrived = true;
    });
    lumo::standin::runMainQueueUntil([&] { return answer->arrived; }, WAIT);
    return answer;
}

std::string describe(const Answer& answer)
{
    if (!answer.arrived)
        return "no answer in time";
    if ([answer.result isSuccessful])
        return "success";
    ZELError* error = [answer.result error];
    const char* text = [[error localizedDescription] UTF8String];
    return "error " + std::to_string(static_cast<long>([error code])) + ": " + (text ? text : "");
}

}  // namespace

/// A client whose every service is the gateway at --url: the data service's requests travel
/// inside the realtime connection. An application keeps the client's default addresses.
@interface ExampleClient : OrvaloSyncClient
@end

@implementation ExampleClient
- (BOOL)initializeClientWithConfig:(NSDictionary*)config
                             token:(NSString*)token
                        properties:(OrvaloSyncClientProperties*)properties
                        completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion
{
    NSMutableDictionary* local = [[config mutableCopy] autorelease];
    [local setObject:gatewayURL forKey:@"LUMOPellwireServiceAddr"];
    return [super initializeClientWithConfig:local token:token properties:properties completion:completion];
}
@end

static int useDocument(OrvaloSyncClient* client)
{
    auto opened = await(^(Completion done) {
        [client openDocumentWithOptions:[ZELOpenOptions withUniqueName:@"lumo-objc-example"]
                               delegate:nil
                             completion:done];
    });
    ZELDocument* document = opened->value;
    if (!document)
    {
        std::cerr << "open failed: " << describe(*opened) << "\n";
        return 1;
    }
    std::cout << "opened document " << [[document sid] UTF8String] << "\n";

    auto written = await(^(Completion done) {
        [document setData:@{@"greeting" : @"hello"} metadata:nil completion:done];
    });
    if (![written->result isSuccessful])
    {
        std::cerr << "write failed: " << describe(*written) << "\n";
        return 1;
    }
    std::cout << "the document holds " << [[[document getData] description] UTF8String] << "\n";
    return 0;
}

static int run()
{
    __block OrvaloSyncClient* client = nil;
    auto made = await(^(Completion done) {
        client = [[ExampleClient alloc] initWithToken:@"example-token" properties:nil delegate:nil completion:done];
    });
    const int status = [made->result isSuccessful] ? useDocument(client) : 1;
    if (status && ![made->result isSuccessful])
        std::cerr << "the client could not be made: " << describe(*made) << "\n";

    // Shutdown stops the client's components; what they queued still runs before the program ends.
    [client shutdown];
    [client release];
    lumo::standin::waitForBackgroundQueue(WAIT);
    lumo::standin::drainMainQueue();
    return status;
}

int main(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "--url") != 0)
    {
        std::cerr << "usage: lumo-objc-example --url wss://HOST:PORT\n";
        return 2;
    }
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    gatewayURL = [[NSString alloc] initWithUTF8String:argv[2]];
    const int status = run();
    [gatewayURL release];
    [pool release];
    return status;
}
