// lumo-objc-demo: two clients of the library's Objective-C API against the local gateway. The
// first opens one object of each kind and changes them; the second opens the same objects and
// prints what its delegates hear. Then both clients shut down.
//
//   lumo-objc-demo --url wss://localhost:PORT --ca CA.pem [--log LEVEL]
//
// --log turns the library's own log on, on standard error, at LEVEL (critical, error, warning,
// info, debug or trace): what the clients did between the steps, their connection attempts
// among it. It is off otherwise.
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
#import "ZELList.h"
#import "ZELMap.h"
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
#include <utility>
#include <vector>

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

/// The library's log level named `name` ("debug", ...); false for a name it does not have.
bool logLevelNamed(const std::string& name, ZELLogLevel& level)
{
    static const std::pair<const char*, ZELLogLevel> levels[] = {
        {"off", ZELLogLevelOff},         {"critical", ZELLogLevelCritical}, {"error", ZELLogLevelError},
        {"warning", ZELLogLevelWarning}, {"info", ZELLogLevelInfo},         {"debug", ZELLogLevelDebug},
        {"trace", ZELLogLevelTrace},
    };
    for (const auto& [levelName, value] : levels)
        if (name == levelName)
        {
            level = value;
            return true;
        }
    return false;
}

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
@interface HeardLog : NSObject <ZELDocumentDelegate, ZELStreamDelegate, ZELListDelegate, ZELMapDelegate>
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
- (void)onListOpened:(ZELList*)list
{
    [self heard:@"list opened" line:"list " + text([list sid]) + " opened" data:nil context:nil];
}
- (void)onList:(ZELList*)list itemAdded:(ZELListItem*)item eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"list item added"
           line:"list " + text([list sid]) + " item " + std::to_string([item getIndex]) + " added"
           data:[item getData]
        context:eventContext];
}
- (void)onList:(ZELList*)list itemUpdated:(ZELListItem*)item eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"list item updated"
           line:"list " + text([list sid]) + " item " + std::to_string([item getIndex]) + " updated"
           data:[item getData]
        context:eventContext];
}
- (void)onList:(ZELList*)list itemRemovedWithIndex:(std::int64_t)index eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"list item removed"
           line:"list " + text([list sid]) + " item " + std::to_string(index) + " removed"
           data:nil
        context:eventContext];
}
- (void)onList:(ZELList*)list collectionRemovedWithEventContext:(ZELEventContext*)eventContext
{
    [self heard:@"list removed" line:"list " + text([list sid]) + " removed" data:nil context:eventContext];
}
- (void)onList:(ZELList*)list errorOccurred:(ZELError*)error
{
    [self heard:@"list error"
           line:"list " + text([list sid]) + " error " + std::to_string(static_cast<long>([error code])) + ": " +
                text([error localizedDescription])
           data:nil
        context:nil];
}

- (void)onMapOpened:(ZELMap*)map
{
    [self heard:@"map opened" line:"map " + text([map sid]) + " opened" data:nil context:nil];
}
- (void)onMap:(ZELMap*)map itemAdded:(ZELMapItem*)item eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"map item added"
           line:"map " + text([map sid]) + " item \"" + text([item getKey]) + "\" added"
           data:[item getData]
        context:eventContext];
}
- (void)onMap:(ZELMap*)map itemUpdated:(ZELMapItem*)item eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"map item updated"
           line:"map " + text([map sid]) + " item \"" + text([item getKey]) + "\" updated"
           data:[item getData]
        context:eventContext];
}
- (void)onMap:(ZELMap*)map itemRemovedWithKey:(NSString*)key eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"map item removed"
           line:"map " + text([map sid]) + " item \"" + text(key) + "\" removed"
           data:nil
        context:eventContext];
}
- (void)onMapCollectionRemoved:(ZELMap*)map eventContext:(ZELEventContext*)eventContext
{
    [self heard:@"map removed" line:"map " + text([map sid]) + " removed" data:nil context:eventContext];
}
- (void)onMap:(ZELMap*)map errorOccurred:(ZELError*)error
{
    [self heard:@"map error"
           line:"map " + text([map sid]) + " error " + std::to_string(static_cast<long>([error code])) + ": " +
                text([error localizedDescription])
           data:nil
        context:nil];
}
@end

namespace {

/// The kinds of objects, in the order the demo opens them.
enum Kind
{
    DOCUMENT,
    LIST,
    MAP,
    STREAM,
    KINDS
};
const char* const KIND_NAMES[KINDS] = {"document", "list", "map", "stream"};

/// Opens an object of `kind` through `client` for `delegate` (may be nil).
void startOpen(OrvaloSyncClient* client, Kind kind, ZELOpenOptions* options, HeardLog* delegate, Completion done)
{
    switch (kind)
    {
    case DOCUMENT:
        [client openDocumentWithOptions:options delegate:delegate completion:done];
        break;
    case LIST:
        [client openListWithOptions:options delegate:delegate completion:done];
        break;
    case MAP:
        [client openMapWithOptions:options delegate:delegate completion:done];
        break;
    case STREAM:
    case KINDS:
        [client openStreamWithOptions:options delegate:delegate completion:done];
        break;
    }
}

/// Removes the object `object` of `kind`.
void startRemove(id object, Kind kind, void (^done)(ZELResult*))
{
    switch (kind)
    {
    case DOCUMENT:
        [static_cast<ZELDocument*>(object) removeDocumentWithCompletion:done];
        break;
    case LIST:
        [static_cast<ZELList*>(object) removeListWithCompletion:done];
        break;
    case MAP:
        [static_cast<ZELMap*>(object) removeMapWithCompletion:done];
        break;
    case STREAM:
    case KINDS:
        [static_cast<ZELStream*>(object) removeStreamWithCompletion:done];
        break;
    }
}

/// A list or map item as "#index data" or "\"key\" data".
std::string describeItem(id item)
{
    if ([item isKindOfClass:[ZELListItem class]])
        return "#" + std::to_string([static_cast<ZELListItem*>(item) getIndex]) + " " + describe([item getData]);
    return "\"" + text([static_cast<ZELMapItem*>(item) getKey]) + "\" " + describe([item getData]);
}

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

        step(2, "client 1 opens a new document, list, map and message stream");
        for (int kind = 0; kind < KINDS; ++kind)
        {
            NSString* name = [NSString stringWithFormat:@"demo-%s", KIND_NAMES[kind]];
            if (!open(0, Kind(kind), [ZELOpenOptions createWithUniqueName:name]))
                return false;
        }

        step(3, "client 2 opens the same objects by their SIDs, with a delegate for each");
        for (int kind = 0; kind < KINDS; ++kind)
        {
            const std::string name = KIND_NAMES[kind];
            if (!open(1, Kind(kind), [ZELOpenOptions openWithSidOrUniqueName:[objects_[0][kind] sid]]) ||
                !hear([NSString stringWithFormat:@"%s opened", name.c_str()], 1, "the " + name + "'s opened message"))
                return false;
        }

        step(4, "client 1 sets the document's data, then changes it with a mutator");
        if (!changeDocument())
            return false;

        step(5, "client 1 adds three items to the list and marks the first one done");
        if (!changeList())
            return false;

        step(6, "client 1 sets three items of the map and counts one of them up");
        if (!changeMap())
            return false;

        step(7, "client 2 pages through the list and the map, two items a page");
        if (!pageThroughList() || !pageThroughMap())
            return false;

        step(8, "client 1 publishes a message to the stream");
        if (!publishToStream())
            return false;

        step(9, "client 1 removes an item of the list and one of the map, then all four objects");
        if (!remove())
            return false;

        step(10, "both clients shut down");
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

    /// Opens an object of `kind` through client `index` (the second one with the delegate) and
    /// prints what the completion brought.
    bool open(int index, Kind kind, ZELOpenOptions* options)
    {
        const std::string who = "client " + std::to_string(index + 1);
        const std::string name = KIND_NAMES[kind];
        auto answer =
            await([&](Completion done) { startOpen(clients_[index], kind, options, index ? heard_ : nil, done); });
        if (!answer->calls)
            return fail(who + " got no answer to opening the " + name);
        if (!answer->ok() || !answer->value)
            return fail(who + " could not open the " + name + ": " + describe(answer->result));
        id object = objects_[index][kind] = [answer->value retain];
        print("   " + who + " has the " + name + " " + text([object sid]) + " \"" + text([object uniqueName]) + "\"");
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

    /// Runs an operation of client 1 that must succeed, and prints `what` it did with the value
    /// the operation brought.
    AnswerPtr expect(const std::string& what, const std::function<void(Completion)>& start)
    {
        auto answer = await(start);
        if (!answer->ok())
        {
            fail("client 1 could not " + what + ": " + describe(answer->result));
            return nullptr;
        }
        print("   client 1: " + what + (answer->value ? ": " + valueText(answer->value) : std::string()));
        return answer;
    }

    static std::string valueText(id value)
    {
        if ([value isKindOfClass:[ZELListItem class]] || [value isKindOfClass:[ZELMapItem class]])
            return describeItem(value);
        if ([value isKindOfClass:[NSString class]])
            return text(value);
        return describe(value);
    }

    bool changeDocument()
    {
        ZELDocument* document = objects_[0][DOCUMENT];
        NSDictionary* first = @{@"greeting" : @"hello", @"count" : @1};
        if (!expect("set the data", [&](Completion done) { [document setData:first metadata:nil completion:done]; }) ||
            !hearData(@"document updated", first, "the document's new data"))
            return false;
        return expect("count up",
                      [&](Completion done) {
                          [document mutateDataWith:^NSMutableDictionary*(NSMutableDictionary* current) {
                              const int count = [[current objectForKey:@"count"] intValue];
                              [current setObject:[NSNumber numberWithInt:count + 1] forKey:@"count"];
                              return current;
                          }
                                          metadata:nil
                                        completion:done];
                      }) &&
               hearData(@"document updated", @{@"greeting" : @"hello", @"count" : @2}, "the document's changed data");
    }

    bool changeList()
    {
        ZELList* list = objects_[0][LIST];
        for (NSString* task in @[@"write the demo", @"run it", @"read what it prints"])
        {
            auto added = expect("add an item", [&](Completion done) {
                [list addItemWithData:@{@"task" : task} metadata:nil completion:done];
            });
            if (!added)
                return false;
            listIndexes_.push_back([static_cast<ZELListItem*>(added->value) getIndex]);
        }
        if (!hear(@"list item added", listIndexes_.size(), "the list's new items"))
            return false;
        NSDictionary* done = @{@"task" : @"write the demo", @"done" : [NSNumber numberWithBool:YES]};
        return expect("update the first item",
                      [&](Completion completion) {
                          [list setItemAtIndex:listIndexes_[0] data:done metadata:nil completion:completion];
                      }) &&
               hearData(@"list item updated", done, "the list item's new data");
    }

    bool changeMap()
    {
        ZELMap* map = objects_[0][MAP];
        NSDictionary* scores = @{@"alice" : @3, @"bob" : @5, @"carol" : @8};
        for (NSString* key in @[@"alice", @"bob", @"carol"])
        {
            if (!expect("set an item", [&](Completion done) {
                    [map setItemWithKey:key data:@{@"score" : [scores objectForKey:key]} metadata:nil completion:done];
                }))
                return false;
        }
        mapItems_ = [scores count];
        if (!hear(@"map item added", mapItems_, "the map's new items"))
            return false;
        return expect("count up an item",
                      [&](Completion done) {
                          [map mutateItemWithKey:@"bob"
                                         mutator:^NSMutableDictionary*(NSMutableDictionary* current) {
                                             const int score = [[current objectForKey:@"score"] intValue];
                                             [current setObject:[NSNumber numberWithInt:score + 1] forKey:@"score"];
                                             return current;
                                         }
                                        metadata:nil
                                      completion:done];
                      }) &&
               hearData(@"map item updated", @{@"score" : @6}, "the map item's new score");
    }

    /// Prints the pages that `query` starts with, following `next` while there are more, and
    /// checks that they held `expected` items.
    bool pageThrough(const std::string& name, std::size_t expected, const std::function<void(Completion)>& query,
                     const std::function<void(id, Completion)>& next)
    {
        auto answer = await(query);
        if (!answer->ok())
            return fail("client 2 could not query the " + name + "'s items: " + describe(answer->result));
        std::size_t seen = 0;
        for (int number = 1;; ++number)
        {
            id paginator = answer->value;
            std::string line = "   client 2, " + name + " page " + std::to_string(number) + ":";
            for (id item in [paginator getItems])
            {
                line += " " + describeItem(item);
                ++seen;
            }
            print(line);
            if (![paginator hasNextPage])
                break;
            answer = await([&](Completion done) { next(paginator, done); });
            if (!answer->ok())
                return fail("client 2 could not get the " + name + "'s next page: " + describe(answer->result));
        }
        if (seen != expected)
            return fail("the " + name + "'s pages held " + std::to_string(seen) + " items, not " +
                        std::to_string(expected));
        return true;
    }

    bool pageThroughList()
    {
        ZELList* list = objects_[1][LIST];
        return pageThrough(
            "list", listIndexes_.size(),
            [&](Completion done) {
                [list queryItemsWithOptions:[[[ZELListQueryOptions new] autorelease] withPageSize:2] completion:done];
            },
            [](id paginator, Completion done) {
                [static_cast<ZELListPaginator*>(paginator) requestNextPageWithCompletion:done];
            });
    }

    bool pageThroughMap()
    {
        ZELMap* map = objects_[1][MAP];
        return pageThrough(
            "map", mapItems_,
            [&](Completion done) {
                [map queryItemsWithOptions:[[[ZELMapQueryOptions new] autorelease] withPageSize:2] completion:done];
            },
            [](id paginator, Completion done) {
                [static_cast<ZELMapPaginator*>(paginator) requestNextPageWithCompletion:done];
            });
    }

    bool publishToStream()
    {
        ZELStream* stream = objects_[0][STREAM];
        HeardLog* heard = heard_;
        const auto deadline = Clock::now() + WAIT;
        for (int attempt = 1; Clock::now() < deadline; ++attempt)
        {
            NSDictionary* message = @{@"text" : @"hello, stream", @"attempt" : [NSNumber numberWithInt:attempt]};
            if (!expect("publish a message",
                        [&](Completion done) { [stream publishMessageWithData:message completion:done]; }))
                return false;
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
        ZELList* list = objects_[0][LIST];
        ZELMap* map = objects_[0][MAP];
        const std::int64_t index = listIndexes_.at(1);
        if (!expect("remove list item " + std::to_string(index),
                    [&](Completion done) {
                        [list removeItemAtIndex:index
                                     completion:^(ZELResult* result) {
                                         done(result, nil);
                                     }];
                    }) ||
            !hear(@"list item removed", 1, "the list item's removal"))
            return false;
        if (!expect("remove map item \"carol\"",
                    [&](Completion done) {
                        [map removeItemWithKey:@"carol"
                                    completion:^(ZELResult* result) {
                                        done(result, nil);
                                    }];
                    }) ||
            !hear(@"map item removed", 1, "the map item's removal"))
            return false;
        for (int kind = 0; kind < KINDS; ++kind)
        {
            const std::string name = KIND_NAMES[kind];
            id object = objects_[0][kind];
            if (!expect("remove the " + name,
                        [&](Completion done) {
                            startRemove(object, Kind(kind), ^(ZELResult* result) {
                                done(result, nil);
                            });
                        }))
                return false;
            // A stream's removal comes in two messages, the last one as for the other kinds.
            if (kind == STREAM && !hear(@"stream removing", 1, "the stream's first removal message"))
                return false;
            if (!hear([NSString stringWithFormat:@"%s removed", name.c_str()], 1, "the " + name + "'s removal"))
                return false;
        }
        return true;
    }

    /// Lets go of the wrappers and shuts both clients down; what the shutdown still answers runs
    /// before this returns. Once is enough; later calls do nothing.
    void shutDown()
    {
        for (auto& objects : objects_)
            for (auto& object : objects)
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
    id objects_[2][KINDS] = {};  // client 1's objects, then client 2's
    std::vector<std::int64_t> listIndexes_;  // of the items client 1 added
    std::size_t mapItems_ = 0;                // how many client 1 set
};

}  // namespace

int main(int argc, char** argv)
{
    lumo::demo::Arguments arguments;
    if (!lumo::demo::readArguments(argc, argv, "lumo-objc-demo", arguments))
        return 2;
    std::string logLevel;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--log")
            logLevel = argv[i + 1];
    ZELLogLevel level = ZELLogLevelOff;
    if (!logLevel.empty() && !logLevelNamed(logLevel, level))
    {
        std::cerr << "lumo-objc-demo: unknown log level " << logLevel
                  << " (off, critical, error, warning, info, debug or trace)\n";
        return 2;
    }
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
    if (!logLevel.empty())
        [OrvaloSyncClient setLogLevel:level];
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
