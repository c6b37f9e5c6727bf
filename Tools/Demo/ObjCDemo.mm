// lumo-objc-demo: two clients of the library's Objective-C API against the local gateway. The
// first opens one object of each kind and changes them; the second opens the same objects and
// prints what its delegates hear. Then both clients shut down.
//
//   lumo-objc-demo --url wss://localhost:PORT --ca CA.pem
//
// The client trusts the root certificates bundled with its framework; the demo bundles the local
// authority's certificate (CA.pem) the same way, in its own bundle folder beside the program
// (Resources/lumo-objc-demo/Frameworks/OrvaloSyncClient.framework/rootcert.pem). Every completion
// and delegate message runs on the main queue, which this program runs on its main thread. It
// exits 0 when the second client heard every change, 1 with the reason when a step failed or
// nothing was heard in time. Tokens are never printed.

#import <Foundation/Foundation.h>

#import "Dispatch.h"
#import "OrvaloSyncClient.h"
#import "ZELDocument.h"
#import "ZELError.h"
#import "ZELEventContext.h"
#import "ZELOpenOptions.h"
#import "ZELStream.h"
#import "ZELStreamMessage.h"

#include "DemoOutput.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using lumo::demo::print;
using lumo::demo::step;

// A step that takes longer has failed: generous, so that a busy machine does not fail the demo.
constexpr std::chrono::seconds WAIT{60};
// How long a message to a stream is given before it is published again: a stream keeps no
// messages, so one published before the second client's subscription is in place is never heard.
constexpr std::chrono::seconds REPUBLISH{2};

std::string text(NSString* string)
{
    const char* bytes = [string UTF8String];
    return bytes ? bytes : "";
}

/// Data as compact JSON where it can be written so, else as Foundation describes it.
std::string describe(id data)
{
    if (!data)
        return "(none)";
    if ([NSJSONSerialization isValidJSONObject:data])
    {
        NSData* json = [NSJSONSerialization dataWithJSONObject:data options:0 error:NULL];
        if (json)
            return std::string(static_cast<const char*>([json bytes]), [json length]);
    }
    return text([data description]);
}

std::string describe(ZELResult* result)
{
    if (!result)
        return "no answer";
    if ([result isSuccessful])
        return "success";
    ZELError* error = [result error];
    return "error " + std::to_string(static_cast<long>([error code])) + ": " + text([error localizedDescription]);
}

bool runMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = WAIT)
{
    return lumo::standin::runMainQueueUntil(done, limit);
}

/// The answer of one completion: the result and the value it came with (a wrapper, data, a SID).
struct Answer
{
    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer()
    {
        [result release];
        [value release];
    }

    bool ok() const { return [result isSuccessful]; }

    int calls = 0;
    ZELResult* result = nil;
    id value = nil;
};
using AnswerPtr = std::shared_ptr<Answer>;
typedef void (^Completion)(ZELResult* result, id value);

/// Starts an operation with a completion and runs the main queue until it answers (or gives up).
/// The completion keeps the answer alive, so one that comes after the demo gave up lands safely.
AnswerPtr await(const std::function<void(Completion)>& start)
{
    auto answer = std::make_shared<Answer>();
    start(^(ZELResult* result, id value) {
        if (answer->calls++ > 0)
            return;
        answer->result = [result retain];
        answer->value = [value retain];
    });
    runMainQueueUntil([&] { return answer->calls > 0; });
    return answer;
}

/// As `await`, for completions that carry the result alone.
AnswerPtr awaitResult(const std::function<void(void (^)(ZELResult*))>& start)
{
    return await([&](Completion done) {
        start(^(ZELResult* result) {
            done(result, nil);
        });
    });
}

/// Places the authority's certificate where the client looks for its bundled root certificates.
/// GNUstep settles a program's main bundle folder at its first look, so this runs before anything
/// asks for it.
bool bundleCertificate(const std::string& caFile, std::string& problem)
{
    std::ifstream in(caFile);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty())
    {
        problem = "cannot read the certificate authority's file " + caFile;
        return false;
    }
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
    {
        problem = "cannot find the program's folder: " + error.message();
        return false;
    }
    const auto framework =
        program.parent_path() / "Resources" / program.filename() / "Frameworks" / "OrvaloSyncClient.framework";
    std::filesystem::create_directories(framework, error);
    std::ofstream out(framework / "rootcert.pem", std::ios::trunc);
    out << pem.str();
    out.close();
    if (error || !out)
    {
        problem = "cannot write the certificate into " + framework.string();
        return false;
    }
    return true;
}

NSString* gatewayURL = nil;

const char* stateName(ZELClientConnectionState state)
{
    switch (state)
    {
    case ZELClientConnectionStateUnknown:
        return "unknown";
    case ZELClientConnectionStateDisconnected:
        return "disconnected";
    case ZELClientConnectionStateConnected:
        return "connected";
    case ZELClientConnectionStateConnecting:
        return "connecting";
    case ZELClientConnectionStateDenied:
        return "denied";
    case ZELClientConnectionStateError:
        return "error";
    }
    return "?";
}

}  // namespace

/// A client whose services are all the local gateway: the realtime connection goes to its URL,
/// and the data and subscription services' requests travel inside that connection, which the
/// gateway answers whatever host they name.
@interface DemoClient : OrvaloSyncClient
@end

@implementation DemoClient
- (BOOL)initializeClientWithConfig:(NSDictionary*)config
                             token:(NSString*)token
                        properties:(OrvaloSyncClientProperties*)properties
                        completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion
{
    NSMutableDictionary* local = [[config mutableCopy] autorelease];
    for (NSString* key in config)
        [local setObject:@"https://localhost" forKey:key];
    [local setObject:gatewayURL forKey:@"LUMOPellwireServiceAddr"];
    return [super initializeClientWithConfig:local token:token properties:properties completion:completion];
}
@end

/// Prints a client's connection states and errors, and keeps the last state.
@interface ConnectionLog : NSObject <OrvaloSyncClientDelegate>
{
    NSString* _name;
    ZELClientConnectionState _state;
}
- (instancetype)initWithName:(NSString*)name;
- (ZELClientConnectionState)state;
@end

@implementation ConnectionLog
- (instancetype)initWithName:(NSString*)name
{
    if ((self = [super init]))
        _name = [name copy];
    return self;
}
- (void)dealloc
{
    [_name release];
    [super dealloc];
}
- (ZELClientConnectionState)state
{
    return _state;
}
- (void)syncClient:(OrvaloSyncClient*)client connectionStateChanged:(ZELClientConnectionState)state
{
    (void)client;
    _state = state;
    print("   " + text(_name) + ": " + stateName(state));
}
- (void)syncClient:(OrvaloSyncClient*)client errorReceived:(ZELError*)error
{
    (void)client;
    print("   " + text(_name) + ": error " + std::to_string(static_cast<long>([error code])) + ": " +
          text([error localizedDescription]));
}
@end

/// The second client's delegate for every object: prints what it hears, counts each kind of
/// message and keeps the last data each kind came with.
@interface HeardLog : NSObject <ZELDocumentDelegate, ZELStreamDelegate>
{
    NSMutableDictionary* _counts;
    NSMutableDictionary* _lastData;
}
- (NSUInteger)count:(NSString*)kind;
- (id)lastData:(NSString*)kind;
@end

@implementation HeardLog
- (instancetype)init
{
    if ((self = [super init]))
    {
        _counts = [NSMutableDictionary new];
        _lastData = [NSMutableDictionary new];
    }
    return self;
}
- (void)dealloc
{
    [_counts release];
    [_lastData release];
    [super dealloc];
}
- (NSUInteger)count:(NSString*)kind
{
    return [[_counts objectForKey:kind] unsignedIntegerValue];
}
- (id)lastData:(NSString*)kind
{
    return [_lastData objectForKey:kind];
}
- (void)heard:(NSString*)kind line:(const std::string&)line data:(id)data context:(ZELEventContext*)context
{
    [_counts setObject:[NSNumber numberWithUnsignedInteger:[self count:kind] + 1] forKey:kind];
    if (data)
        [_lastData setObject:data forKey:kind];
    else
        [_lastData removeObjectForKey:kind];
    std::string origin;
    if (context)
        origin = [context isLocal] ? " (its own change)" : " (a remote change)";
    print("   client 2 hears: " + line + origin + (data ? ": " + describe(data) : std::string()));
}

- (void)onDocumentOpened:(ZELDocument*)document
{
    [self heard:@"document opened" line:"document " + text([document sid]) + " opened" data:nil context:nil];
}
- (void)onDocument:(ZELDocument*)document updated:(NSDictionary*)data eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"document updated"
           line:"document " + text([document sid]) + " updated"
           data:data
        context:eventContext];
}
- (void)onDocumentRemoved:(ZELDocument*)document eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"document removed" line:"document " + text([document sid]) + " removed" data:nil context:eventContext];
}
- (void)onDocument:(ZELDocument*)document errorOccurred:(ZELError*)error
{
    [self heard:@"document error"
           line:"document " + text([document sid]) + " error " + std::to_string(static_cast<long>([error code])) +
                ": " + text([error localizedDescription])
           data:nil
        context:nil];
}

- (void)onStreamOpened:(ZELStream*)stream
{
    [self heard:@"stream opened" line:"stream " + text([stream sid]) + " opened" data:nil context:nil];
}
- (void)onStream:(ZELStream*)stream
    messagePublished:(ZELStreamMessage*)message
        eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"stream message"
           line:"stream " + text([stream sid]) + " message " + text([message sid])
           data:[message getData]
        context:eventContext];
}
- (void)onStream:(ZELStream*)stream removedWithEventContext:(ZELEventContext*)eventContext
{
    [self heard:@"stream removing"
           line:"stream " + text([stream sid]) + " is being removed"
           data:nil
        context:eventContext];
}
- (void)onStreamRemoved:(ZELStream*)stream eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"stream removed" line:"stream " + text([stream sid]) + " removed" data:nil context:eventContext];
}
- (void)onStream:(ZELStream*)stream errorOccurred:(ZELError*)error
{
    [self heard:@"stream error"
           line:"stream " + text([stream sid]) + " error " + std::to_string(static_cast<long>([error code])) + ": " +
                text([error localizedDescription])
           data:nil
        context:nil];
}
@end

namespace {

/// The demo's run: every step answers false with `problem` set when it failed.
class Demo
{
public:
    Demo() : heard_([HeardLog new]) {}
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;
    ~Demo()
    {
        shutDown();
        [heard_ release];
    }

    std::string problem;

    bool run()
    {
        step(1, "two clients, each with its own TLS websocket to the local gateway");
        if (!makeClient(0) || !makeClient(1))
            return false;

        step(2, "client 1 opens a new document and a new message stream");
        if (!open(0, "document", [&](Completion done) {
                [clients_[0] openDocumentWithOptions:[ZELOpenOptions createWithUniqueName:@"demo-document"]
                                            delegate:nil
                                          completion:done];
            }))
            return false;
        if (!open(1, "stream", [&](Completion done) {
                [clients_[0] openStreamWithOptions:[ZELOpenOptions createWithUniqueName:@"demo-stream"]
                                          delegate:nil
                                        completion:done];
            }))
            return false;

        step(3, "client 2 opens the same objects by their SIDs, with a delegate for each");
        if (!open(2, "document", [&](Completion done) {
                [clients_[1] openDocumentWithOptions:[ZELOpenOptions openWithSidOrUniqueName:[objects_[0] sid]]
                                            delegate:heard_
                                          completion:done];
            }) ||
            !hear(@"document opened", 1, "the document's opened message"))
            return false;
        if (!open(3, "stream", [&](Completion done) {
                [clients_[1] openStreamWithOptions:[ZELOpenOptions openWithSidOrUniqueName:[objects_[1] sid]]
                                          delegate:heard_
                                        completion:done];
            }) ||
            !hear(@"stream opened", 1, "the stream's opened message"))
            return false;

        step(4, "client 1 sets the document's data, then changes it with a mutator");
        if (!changeDocument())
            return false;

        step(5, "client 1 publishes a message to the stream");
        if (!publishToStream())
            return false;

        step(6, "client 1 removes both objects");
        if (!remove())
            return false;

        step(7, "both clients shut down");
        shutDown();
        print("   done");
        return true;
    }

private:
    bool fail(const std::string& what)
    {
        problem = what;
        return false;
    }

    bool makeClient(int index)
    {
        const std::string name = "client " + std::to_string(index + 1);
        connections_[index] = [[ConnectionLog alloc] initWithName:[NSString stringWithUTF8String:name.c_str()]];
        OrvaloSyncClient* made = nil;
        auto answer = await([&](Completion done) {
            made = [[DemoClient alloc] initWithToken:@"demo-access-token"
                                          properties:nil
                                            delegate:connections_[index]
                                          completion:done];
        });
        clients_[index] = made;
        if (!answer->calls)
            return fail(name + " was not set up in time");
        if (!made || !answer->ok())
            return fail(name + " could not be made: " + describe(answer->result));
        print("   " + name + " is set up; it connects");
        ConnectionLog* log = connections_[index];
        // A refusal ends the wait at once: the client would only try again and be refused again.
        runMainQueueUntil([&] {
            return [log state] == ZELClientConnectionStateConnected || [log state] == ZELClientConnectionStateDenied;
        });
        if ([log state] == ZELClientConnectionStateDenied)
            return fail(name + " was refused: the gateway did not take its token, or it did not trust the gateway's "
                               "certificate");
        if ([log state] != ZELClientConnectionStateConnected)
            return fail(name + " did not connect within " + std::to_string(WAIT.count()) + " s (its last state: " +
                        stateName([log state]) + ")");
        return true;
    }

    /// Opens an object into slot `slot` (0 and 1: client 1's document and stream, 2 and 3: client
    /// 2's) and prints what the completion brought.
    bool open(int slot, const std::string& kind, const std::function<void(Completion)>& start)
    {
        const std::string who = slot < 2 ? "client 1" : "client 2";
        auto answer = await(start);
        if (!answer->calls)
            return fail(who + " got no answer to opening the " + kind);
        if (!answer->ok() || !answer->value)
            return fail(who + " could not open the " + kind + ": " + describe(answer->result));
        objects_[slot] = [answer->value retain];
        print("   " + who + " has the " + kind + " " + text([objects_[slot] sid]) + " \"" +
              text([objects_[slot] uniqueName]) + "\"");
        return true;
    }

    /// Waits until the second client's delegate has heard `kind` `times` times in all.
    bool hear(NSString* kind, NSUInteger times, const std::string& what)
    {
        HeardLog* heard = heard_;
        if (!runMainQueueUntil([&] { return [heard count:kind] >= times; }))
            return fail("client 2 did not hear " + what);
        return true;
    }

    /// Waits until the second client's delegate has heard `kind` with exactly `data`.
    bool hearData(NSString* kind, id data, const std::string& what)
    {
        HeardLog* heard = heard_;
        if (!runMainQueueUntil([&] { return [[heard lastData:kind] isEqual:data]; }))
            return fail("client 2 did not hear " + what + " (last heard: " + describe([heard lastData:kind]) + ")");
        return true;
    }

    bool changeDocument()
    {
        ZELDocument* document = objects_[0];
        NSDictionary* first = @{@"greeting" : @"hello", @"count" : @1};
        auto set = await([&](Completion done) { [document setData:first metadata:nil completion:done]; });
        if (!set->ok())
            return fail("client 1 could not set the document's data: " + describe(set->result));
        print("   client 1 set the data: " + describe(set->value));
        if (!hearData(@"document updated", first, "the document's new data"))
            return false;

        auto mutated = await([&](Completion done) {
            [document mutateDataWith:^NSMutableDictionary*(NSMutableDictionary* current) {
                const int count = [[current objectForKey:@"count"] intValue];
                [current setObject:[NSNumber numberWithInt:count + 1] forKey:@"count"];
                return current;
            }
                            metadata:nil
                          completion:done];
        });
        if (!mutated->ok())
            return fail("client 1 could not change the document's data: " + describe(mutated->result));
        print("   client 1 counted up: " + describe(mutated->value));
        return hearData(@"document updated", @{@"greeting" : @"hello", @"count" : @2}, "the document's changed data");
    }

    bool publishToStream()
    {
        ZELStream* stream = objects_[1];
        HeardLog* heard = heard_;
        const auto deadline = Clock::now() + WAIT;
        for (int attempt = 1; Clock::now() < deadline; ++attempt)
        {
            NSDictionary* message = @{@"text" : @"hello, stream", @"attempt" : [NSNumber numberWithInt:attempt]};
            auto published =
                await([&](Completion done) { [stream publishMessageWithData:message completion:done]; });
            if (!published->ok())
                return fail("client 1 could not publish to the stream: " + describe(published->result));
            print("   client 1 published message " + text(published->value) + ": " + describe(message));
            if (runMainQueueUntil([&] { return [heard count:@"stream message"] > 0; }, REPUBLISH))
            {
                if (![[[heard lastData:@"stream message"] objectForKey:@"text"] isEqual:@"hello, stream"])
                    return fail("client 2 heard another message than client 1 published");
                return true;
            }
            print("   (not heard yet: client 2's subscription may not be in place, so client 1 publishes again)");
        }
        return fail("client 2 heard no message of the stream");
    }

    bool remove()
    {
        ZELDocument* document = objects_[0];
        ZELStream* stream = objects_[1];
        auto removedDocument =
            awaitResult([&](void (^done)(ZELResult*)) { [document removeDocumentWithCompletion:done]; });
        if (!removedDocument->ok())
            return fail("client 1 could not remove the document: " + describe(removedDocument->result));
        print("   client 1 removed the document");
        if (!hear(@"document removed", 1, "the document's removal"))
            return false;
        auto removedStream = awaitResult([&](void (^done)(ZELResult*)) { [stream removeStreamWithCompletion:done]; });
        if (!removedStream->ok())
            return fail("client 1 could not remove the stream: " + describe(removedStream->result));
        print("   client 1 removed the stream");
        return hear(@"stream removing", 1, "the stream's first removal message") &&
               hear(@"stream removed", 1, "the stream's second removal message");
    }

    /// Lets go of the wrappers and shuts both clients down; what the shutdown still answers runs
    /// before this returns. Once is enough; later calls do nothing.
    void shutDown()
    {
        for (auto& object : objects_)
        {
            [object release];
            object = nil;
        }
        bool any = false;
        for (auto& client : clients_)
        {
            if (!client)
                continue;
            [client shutdown];
            [client release];
            client = nil;
            any = true;
        }
        for (int round = 0; any && round < 3; ++round)
        {
            lumo::standin::waitForBackgroundQueue(WAIT);
            lumo::standin::drainMainQueue();
        }
        for (auto& connection : connections_)
        {
            [connection release];
            connection = nil;
        }
    }

    HeardLog* heard_;
    OrvaloSyncClient* clients_[2] = {nil, nil};
    ConnectionLog* connections_[2] = {nil, nil};
    id objects_[4] = {nil, nil, nil, nil};
};

}  // namespace

int main(int argc, char** argv)
{
    lumo::demo::Arguments arguments;
    if (!lumo::demo::readArguments(argc, argv, "lumo-objc-demo", arguments))
        return 2;
    std::string problem;
    if (!bundleCertificate(arguments.caFile, problem))
    {
        std::cerr << "The demo stopped: " << problem << "\n";
        return 1;
    }

    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    std::cout << "lumo Objective-C demo: two clients of the library's Objective-C API against the local gateway at "
              << arguments.url << "\n";
    gatewayURL = [[NSString alloc] initWithUTF8String:arguments.url.c_str()];
    bool ok = false;
    {
        Demo demo;
        ok = demo.run();
        problem = demo.problem;
    }
    [gatewayURL release];
    [pool release];
    if (!ok)
    {
        std::cerr << "\nThe demo stopped: " << problem << "\n";
        return 1;
    }
    std::cout << "\nClient 2 heard every change client 1 made.\n";
    return 0;
}
