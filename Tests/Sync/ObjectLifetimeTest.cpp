// Futures that outlive the object that made them: an application lets a document, list or
// stream go while a continuation is still to be attached or still to run on the object's pool.
// The objects a test makes itself are allocated apart from their control blocks, so letting one go
// frees its memory at once (a weak reference elsewhere would otherwise keep the block, and hide
// the fault).

#include <gtest/gtest.h>

#include <future>

#include "CollectionFixture.h"
#include "DocumentFakes.h"
#include "QueryOptionsFake.h"
#include "Support/SyncClientFixture.h"
#include "Sync/TSDocument.h"
#include "Sync/TSStream.h"

namespace lumo::sync_test {
namespace {

constexpr auto ascending = TSQueryOrder::Ascending;
constexpr const char* DOCUMENT_OPENED =
    R"({"sid":"ET1","url":"https://cds.test/v3/Documents/ET1","revision":"1","last_event_id":1,"data":{"v":1}})";

/// Objects whose promises run on a pool of one thread, so that a test can hold that thread or
/// wait until everything queued on it has run.
class ObjectLifetime : public Collection
{
protected:
    ~ObjectLifetime() override
    {
        release();
        objectPool->stop();
    }

    executors::Asio onObjectPool() const { return executors::Asio(objectPool); }

    /// Holds the object pool's thread until `release`.
    void hold()
    {
        executors::Asio(objectPool).schedule([gate = gate] { gate.wait(); });
    }
    void release()
    {
        if (!released) {
            unblock.set_value();
            released = true;
        }
    }
    /// Returns once every task queued on the object pool so far has run.
    void drain()
    {
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        executors::Asio(objectPool).schedule([ran] { ran->set_value(); });
        ASSERT_EQ(done.wait_for(EVENTUALLY), std::future_status::ready);
    }

    std::shared_ptr<TSList> openListApart()
    {
        std::shared_ptr<TSList> list(new TSList(registry, service, subscriptions, onObjectPool(), listLog));
        auto opening = list->open("L1", false, ITSOpenOptions::Strategy::OnDemand);
        EXPECT_TRUE(fixture.transport->waitForRequests(++requests));
        list->onCollectionOpened(nextId++, "ES1", optional<std::string>("L1"), "https://cds.test/v3/Lists/ES1",
                                 LIST_ITEMS, "https://cds.test/v3/Lists/ES1/Context", {}, "r1", {}, 5, {}, 100);
        EXPECT_TRUE(await(opening).success);
        return list;
    }
    /// Starts a query of `list` from its start and answers it with `indexes`, the whole list.
    template <typename Query>
    auto answeredFromStart(TSList& list, Query query, std::initializer_list<long long> indexes)
    {
        auto result = query(FakeListQueryOptions::fromEnd(1));
        int id = 0;
        nextRequest(&id);
        Items items;
        for (const auto index : indexes)
            items.push_back(item(index, "{}", 5));
        list.onCollectionItemsQueried(id, items, ascending, {}, {});
        return await(result);
    }

    std::shared_ptr<ThreadedExecutor> objectPool = std::make_shared<ThreadedExecutor>(1, "Objects");
    std::promise<void> unblock;
    std::shared_future<void> gate = unblock.get_future().share();
    bool released = false;

public:
    // Each case lets its object go at the moment it is about, and answers what the end of the
    // application's chain saw.

    future<std::string> pageFailureAttachedAfterTheListWent()
    {
        auto list = openListApart();
        auto page = answeredFromStart(*list, [&](const auto& options) { return list->queryItems(options); }, {0});
        EXPECT_TRUE(page.success && page.value);
        auto beyond = page.value->requestNextPage();
        page = {};
        list.reset();
        drain();
        return beyond.then([](const TSList::Paginator::PageResult& result) { return result.error.message; });
    }

    future<std::string> twoContinuationsOnTheNextItem()
    {
        auto list = openListApart();
        auto at = answeredFromStart(*list, [&](const auto& options) { return list->getItems(options); }, {0, 1});
        EXPECT_TRUE(at.success && at.value);
        hold();
        // The first continuation takes the last reference to the list, by its iterator, and
        // drops it when it returns; the second is scheduled after that.
        auto next = at.value->requestNextItem()
                        .then([](TSList::IteratorResult&& result) {
                            const auto iterator = std::move(result.value);
                            return iterator->getItem();
                        })
                        .then([](const std::shared_ptr<const ITSListItem>& item) {
                            return std::to_string(item->getIndex());
                        });
        at = {};
        list.reset();
        release();
        return next;
    }

    future<std::string> setDataChainOfAReleasedDocument()
    {
        // The write is refused: its caller hears so, whether the document is still there or not.
        script({FakeAnswer::respond(200, DOCUMENT_OPENED), FakeAnswer::respond(400, "{}")});
        std::shared_ptr<TSDocument> document(new TSDocument(registry, service, subscriptions, onObjectPool(),
                                                            std::weak_ptr<ITSDocumentObserver>()));
        EXPECT_TRUE(await(document->open("ET1", false)).success);
        hold();
        auto written = document->setData(object(R"({"v":2})"), nullptr)
                           .then([](const ITSDocument::DataResult& result) { return result.success; })
                           .then([](bool written) { return std::string(written ? "written" : "not written"); });
        document.reset();
        release();
        return written;
    }

    future<std::string> publishRefusedAttachedAfterTheStreamWent()
    {
        std::shared_ptr<TSStream> stream(new TSStream(registry, service, subscriptions, onObjectPool(),
                                                      std::weak_ptr<ITSStreamObserver>()));
        auto published = stream->publishMessage(object("{}"));
        stream.reset();
        return published.then([](const TSOperationResult<std::string>& result) { return result.error.message; });
    }
};

struct LetGo
{
    const char* name;
    future<std::string> (ObjectLifetime::*run)();
    std::string seen;
};

class ObjectLifetimeTable : public ObjectLifetime, public ::testing::WithParamInterface<LetGo>
{
};

TEST_P(ObjectLifetimeTable, TheChainEndsOnTheObjectsPoolAfterTheObjectIsFreed)
{
    const auto end = (this->*GetParam().run)();
    auto seen = end.get(EVENTUALLY);
    ASSERT_TRUE(seen.has_value()) << "the chain never ended";
    EXPECT_EQ(*seen, GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ObjectLifetimeTable,
    ::testing::Values(
        LetGo{"APageFailureAttachedAfterItsListWent",
              &ObjectLifetime::pageFailureAttachedAfterTheListWent, "Pagination is already at the very last page"},
        LetGo{"TwoContinuationsOnAnIteratorsNextItem", &ObjectLifetime::twoContinuationsOnTheNextItem, "1"},
        LetGo{"ASetDataChainOfAReleasedDocument", &ObjectLifetime::setDataChainOfAReleasedDocument,
              "not written"},
        LetGo{"ARefusedPublishAttachedAfterItsStreamWent",
              &ObjectLifetime::publishRefusedAttachedAfterTheStreamWent, "Stream is not open"}),
    [](const ::testing::TestParamInfo<LetGo>& info) { return std::string(info.param.name); });

/// The client makes its objects with make_shared, so a list's memory goes with the last weak
/// reference to it, the subscription manager's: that is when its cancelled subscription is
/// confirmed.
TEST(ObjectLifetimeOverTheWire, AListMadeByTheClientAnswersAContinuationAttachedAfterItsMemoryWent)
{
    test::SyncClientFixture wire;
    wire.data.collections().keep();
    auto& peer = wire.add();
    ASSERT_TRUE(peer.client);
    auto log = std::make_shared<ListLog>();
    auto list = await(peer.client->openList(log, TestOpenOptions("tasks", ITSOpenOptions::CreateNew))).value;
    ASSERT_TRUE(list);
    log->waitFor("established");
    const auto cancelAt = wire.subscriptions.requests().size() + 1;
    auto refused = list->setContext(nullptr);
    list.reset();
    ASSERT_TRUE(wire.subscriptions.waitForRequests(cancelAt, EVENTUALLY));

    // The cancel's confirmation reaches the client before the next list's establishment does.
    auto nextLog = std::make_shared<ListLog>();
    auto next = await(peer.client->openList(nextLog, TestOpenOptions("next", ITSOpenOptions::CreateNew))).value;
    ASSERT_TRUE(next);
    nextLog->waitFor("established");

    const auto seen = refused.then([](const TSOperationResult<void>& result) { return result.error.message; });
    EXPECT_EQ(await(seen), "Context data may not be null");
}

}  // namespace
}  // namespace lumo::sync_test
