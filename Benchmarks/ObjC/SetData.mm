// A document's setData of 1 KB through the Objective-C API, its completion run on the main queue,
// against the same call on the core object beneath the same wrapper, both against one local
// gateway: the median and 99th percentile latency of each, one write at a time.

#import "ClientTestSupport.h"
#import "ZELDocument.h"
#import "ZELOpenOptions.h"
#import "ZELResult.h"

#include "SyncBench.h"
#include "TestPki.h"

#include <chrono>
#include <string>
#include <vector>

namespace {

using lumo::bench::Clock;

ZELDocument* document = nil;

NSDictionary* timedDictionary()
{
    static NSString* padding = [[NSString alloc] initWithUTF8String:lumo::bench::padding().c_str()];
    return @{@"pad" : padding, @"t" : [NSNumber numberWithLongLong:Clock::now().time_since_epoch().count()]};
}

void BM_ObjCSetData(benchmark::State& state)
{
    lumo::bench::timeEach(state, [] {
        // As a run loop drains one per event.
        NSAutoreleasePool* pool = [NSAutoreleasePool new];
        struct Outcome
        {
            bool done = false;
            bool ok = false;
        } outcome;
        Outcome* answer = &outcome;
        [document setData:timedDictionary()
                 metadata:nil
               completion:^(ZELResult* result, NSDictionary*) {
                   answer->ok = [result isSuccessful];
                   answer->done = true;
               }];
        const bool written = clienttest::runMainUntil([&] { return outcome.done; }) && outcome.ok;
        [pool drain];
        return written;
    });
}

void BM_CoreSetData(benchmark::State& state)
{
    const auto core = [document documentInternal];
    const auto parser = lumo::ITSFactory::createParser();
    lumo::bench::timeEach(state, [&] {
        const auto result = core->setData(lumo::bench::timedObject(*parser), nullptr).get(std::chrono::seconds(30));
        return result && result->success;
    });
}

BENCHMARK(BM_ObjCSetData)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreSetData)->UseRealTime()->Unit(benchmark::kMicrosecond);

/// A client of the Objective-C API on `world`'s gateway with one document open; false when either
/// could not be made.
bool openDocument(lumo::bench::SyncWorld& world, OrvaloSyncClient*& client)
{
    // The framework's bundled root certificates, which a client needs to be made; the gateway
    // speaks plain websocket, so any will do.
    const lumo::testpki::TestPki pki;
    clienttest::writeRootCertificates(pki.ca.certificate);
    [GatewayClient setGatewayURL:[NSString stringWithUTF8String:world.wire.gateway.url().c_str()]];
    clienttest::Creation creation;
    client = [[GatewayClient alloc] initWithToken:@"token"
                                       properties:nil
                                         delegate:nil
                                          timings:lumo::test::syncWireTimings()
                                       completion:creation.completion];
    if (!client || !clienttest::runMainUntil([&] { return creation.calls > 0; }) || creation.error().first != 0)
    {
        std::fprintf(stderr, "the client could not be made: %s\n", creation.error().second.c_str());
        return false;
    }
    bool opened = false;
    bool* answered = &opened;
    [client openDocumentWithOptions:[ZELOpenOptions createWithUniqueName:@"objc setData"]
                           delegate:nil
                         completion:^(ZELResult* result, ZELDocument* made) {
                             if ([result isSuccessful])
                                 document = [made retain];
                             else
                                 std::fprintf(stderr, "the document could not be opened: %s\n",
                                              [[[result error] localizedDescription] UTF8String]);
                             *answered = true;
                         }];
    return clienttest::runMainUntil([&] { return opened; }) && document != nil;
}

}  // namespace

int main(int argc, char** argv)
{
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    // The test support's bundle folder, which only a test program's start makes by itself.
    clienttest::useOwnBundle();
    int status = 1;
    {
        lumo::bench::SyncWorld world;
        OrvaloSyncClient* client = nil;
        if (world.ready() && openDocument(world, client))
        {
            status = lumo::bench::runWithRatios(argc, argv, [](lumo::bench::RatioReporter& reporter) {
                reporter.addRatio("objc setData/core setData median", {"BM_ObjCSetData/real_time", "median_us"},
                                  {"BM_CoreSetData/real_time", "median_us"});
            });
        }
        else
        {
            std::fprintf(stderr, "the client or its document could not be made\n");
        }
        [document release];
        document = nil;
        [client shutdown];
        [client release];
        clienttest::settle();
        [GatewayClient setGatewayURL:nil];
    }
    clienttest::removeOwnBundle();
    [pool drain];
    return status;
}
