// Remote changes of 1 KB reaching a sync client's observers, against the same bytes reaching a bare
// notification receiver: the gateway pushes a stream message, a document update or a list item
// add to a sync client subscribed to the object, and the very same notification text to a
// notification client subscribed to a message type of its own, both over their own connections
// to one local gateway. With one and with 100 in flight: notifications per second and the median
// and 99th percentile latency from the push to the observer (or the receiver). Beside them, end to
// end: a stream message from one sync client's publish to another client's observer.

#include <map>
#include <string>

#include "SyncBench.h"

namespace {

using namespace lumo;
using bench::Change;
using bench::SyncWorld;

SyncWorld* world = nullptr;
int objects = 0;
/// The object each kind of change was last pushed to, so that the bare side sends the same bytes.
std::map<Change, std::string> sids;

/// Opens a new object of the kind `change` concerns on the listener, observed by `observer`; its
/// SID (empty when it could not be opened) and the handle that keeps it open.
std::pair<std::string, std::shared_ptr<void>> openFor(Change change, const std::shared_ptr<bench::TimedObserver>& observer)
{
    auto& client = *world->listener->client;
    const auto name = "delivery " + std::to_string(++objects);
    switch (change) {
    case Change::StreamMessage:
        if (auto stream = bench::openNew([&](const auto& options) { return client.openStream(observer, options); }, name))
            return {stream->getSid(), stream};
        break;
    case Change::DocumentUpdate:
        if (auto document = bench::openNew([&](const auto& options) { return client.openDocument(observer, options); }, name))
            return {document->getSid(), document};
        break;
    case Change::ListItemAdd:
        if (auto list = bench::openNew([&](const auto& options) { return client.openList(observer, options); }, name))
            return {list->getSid(), list};
        break;
    }
    return {};
}

void BM_SyncDelivery(benchmark::State& state, Change change)
{
    auto observer = std::make_shared<bench::TimedObserver>();
    const auto [sid, object] = openFor(change, observer);
    if (sid.empty() || !observer->waitEstablished()) {
        state.SkipWithError("the object could not be opened and subscribed");
        return;
    }
    sids[change] = sid;
    // Above the event ids the object got when it was made.
    long long number = 1000;
    bench::drive(state, observer->arrivals,
                 [&, sid = sid] { world->pushToListener(SyncWorld::eventText(change, sid, ++number)); });
}

void BM_BareDelivery(benchmark::State& state, Change change)
{
    auto& arrivals = world->bareSubscriber->arrivals;
    arrivals.clear();
    const auto sid = sids.count(change) ? sids[change] : std::string("TO00000000");
    long long number = 1000;
    bench::drive(state, arrivals, [&] { world->pushToBare(SyncWorld::eventText(change, sid, ++number)); });
}

/// A stream message from the publisher's `publishMessage` to the listener's observer.
void BM_SyncStreamMessage(benchmark::State& state)
{
    const auto name = "end to end " + std::to_string(++objects);
    const auto mine = bench::openNew(
        [&](const auto& options) { return world->publisher->client->openStream(std::make_shared<bench::TimedObserver>(), options); },
        name);
    auto observer = std::make_shared<bench::TimedObserver>();
    const auto theirs = world->listener->client
                            ->openStream(observer, sync_test::TestOpenOptions(name, ITSOpenOptions::OpenExisting))
                            .get(std::chrono::seconds(30));
    if (!mine || !theirs || !theirs->success || !observer->waitEstablished()) {
        state.SkipWithError("the stream could not be opened");
        return;
    }
    const auto parser = ITSFactory::createParser();
    bench::drive(state, observer->arrivals, [&] { mine->publishMessage(bench::timedObject(*parser)); });
}

#define LUMO_DELIVERY(name, change)                                                                              \
    BENCHMARK_CAPTURE(BM_SyncDelivery, name, change)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(BM_BareDelivery, name, change)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond)

LUMO_DELIVERY(stream_message, Change::StreamMessage);
LUMO_DELIVERY(document_update, Change::DocumentUpdate);
LUMO_DELIVERY(list_item_add, Change::ListItemAdd);
BENCHMARK(BM_SyncStreamMessage)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    return bench::runInWorld(argc, argv, world, [](bench::RatioReporter& reporter) {
        const auto add = [&](const std::string& ratio, const std::string& sync, const std::string& bare) {
            reporter.addRatio(ratio + " median, 1 at a time", {sync + "/1/real_time", "median_us"},
                              {bare + "/1/real_time", "median_us"});
            reporter.addRatio(ratio + " p99, 1 at a time", {sync + "/1/real_time", "p99_us"},
                              {bare + "/1/real_time", "p99_us"});
            reporter.addRatio(ratio + " rate, 100 at a time", {sync + "/100/real_time", "notifications_per_s"},
                              {bare + "/100/real_time", "notifications_per_s"});
        };
        add("sync delivery/bare notification", "BM_SyncDelivery/stream_message", "BM_BareDelivery/stream_message");
        add("sync document update delivery/bare notification", "BM_SyncDelivery/document_update",
            "BM_BareDelivery/document_update");
        add("sync list item add delivery/bare notification", "BM_SyncDelivery/list_item_add",
            "BM_BareDelivery/list_item_add");
        add("sync stream/bare notification", "BM_SyncStreamMessage", "BM_BareDelivery/stream_message");
    });
}
