// The mutator bridge inside a real document's mutation: what the block answers, or raises,
// decides the outcome of that one mutation, and the document's queue goes on either way.

#include "MutatorBlocks.h"

#include "Sync/SyncErrors.h"
#include "Sync/SyncFakes.h"
#include "Sync/TSCoreDataService.h"
#include "Sync/TSDocument.h"
#include "Sync/TSRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace lumo::objc_test {
namespace {

using sync_test::EVENTUALLY;
using sync_test::FakeAnswer;

// The open's answer is revision 1 with data {"v":1}. Every mutation that fails or changes nothing
// must leave exactly this data.
constexpr const char* OPENED =
    R"({"sid":"ET1","url":"https://cds.test/v3/Documents/ET1","revision":"1","last_event_id":1,"data":{"v":1}})";

class MutatorWithDocument : public ::testing::Test
{
protected:
    // Each test starts from a document already opened against that scripted answer.
    MutatorWithDocument()
    {
        script(FakeAnswer::respond(200, OPENED));
        const auto opened = await(document->open("ET1", false));
        EXPECT_TRUE(opened.success) << opened.error.message;
    }

    // Replaces the transport's queue with this one answer, holding the transport's mutex.
    void script(FakeAnswer answer)
    {
        std::lock_guard<std::mutex> lock(fixture.transport->mutex);
        fixture.transport->answers.assign({std::move(answer)});
    }

    // Waits up to EVENTUALLY for the future. With no answer, it fails the test and returns a
    // default T so the caller can go on.
    template <typename T>
    static T await(const future<T>& result)
    {
        auto value = result.get(EVENTUALLY);
        EXPECT_TRUE(value.has_value()) << "no answer";
        return value.has_value() ? *value : T{};
    }

    std::size_t requestsSent() { return fixture.transport->sent().size(); }

    sync_test::SyncFixture fixture{{{"LUMODataServiceAddr", "https://cds.test"}}};
    std::shared_ptr<TSRegistry> registry = std::make_shared<TSRegistry>();
    // The subscriptions and the observer are empty weak pointers, so only the data service and the
    // fixture's transport take part.
    std::shared_ptr<TSDocument> document = std::make_shared<TSDocument>(
        registry, std::make_shared<TSCoreDataService>(fixture.services, registry, fixture.scheduler),
        std::weak_ptr<ITSSubscriptions>(), executors::Asio(fixture.pool), std::weak_ptr<ITSDocumentObserver>());
};

TEST_F(MutatorWithDocument, TheBlockDecidesThatMutationAloneAndTheQueueGoesOn)
{
    struct Case
    {
        MutatorBlock block;
        bool success;
        std::string message;  // the start of the failure's message
    };
    // Nil, a nil answer and a date that JSON cannot hold all succeed without a change. A raised
    // NSException or other object fails with INTERNAL and status 0.
    const Case cases[] = {
        {MutatorBlock::Absent, true, ""},
        {MutatorBlock::AnswersNil, true, ""},
        {MutatorBlock::AnswersDate, true, ""},
        {MutatorBlock::RaisesException, false, "Mutator raised NSInvalidArgumentException: no count here"},
        {MutatorBlock::RaisesOtherObject, false, "Mutator raised an object of class "},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.message.empty() ? "no change" : row.message);
        const auto sent = requestsSent();
        const auto result = await(document->mutateData(mutatorBridge(row.block), nullptr));
        EXPECT_EQ(result.success, row.success);
        if (row.success)
        {
            ASSERT_TRUE(result.value);
            EXPECT_EQ(result.value->serialize(), R"({"v":1})");  // unchanged
        }
        else
        {
            EXPECT_EQ(result.error.status, 0u);
            EXPECT_EQ(result.error.code, SyncError::INTERNAL);
            // rfind at position 0 returns 0 only for a prefix match. For example, the last case's
            // message continues with the raised object's class name.
            EXPECT_EQ(result.error.message.rfind(row.message, 0), 0u) << result.error.message;
        }
        // Each outcome is decided locally, so the count of sent requests must not grow.
        EXPECT_EQ(requestsSent(), sent);  // nothing reached the service
        EXPECT_EQ(document->getData()->serialize(), R"({"v":1})");
    }

    // A block that answers data sends it; the document took every earlier outcome in its stride.
    script(FakeAnswer::respond(200, R"({"revision":"2","last_event_id":2})"));
    // With no "count" present, CountsUp writes 1. After the scripted 200 the document takes
    // {"count":1,"v":1}, showing that the earlier failures left its queue working.
    const auto counted = await(document->mutateData(mutatorBridge(MutatorBlock::CountsUp), nullptr));
    ASSERT_TRUE(counted.success) << counted.error.message;
    ASSERT_TRUE(counted.value);
    EXPECT_EQ(counted.value->serialize(), R"({"count":1,"v":1})");
    EXPECT_EQ(document->getData()->serialize(), R"({"count":1,"v":1})");
}

TEST(MutatorBridge, ARaisingBlockOnACoreThreadThrowsAndLeavesNothingAutoreleased)
{
    // A thread that Foundation did not start, without a pool of its own, as the core's are.
    std::atomic<int> released{0};
    bool threw = false;
    // A bare std::thread has no pool of its own. The raised NSException must come out as
    // std::runtime_error, and the object the block autoreleased must be freed exactly once by the
    // join.
    std::thread([&] {
        auto bridge = mutatorBridge(MutatorBlock::RaisesException, &released);
        try
        {
            bridge->onApplied(nullptr);
        }
        catch (const std::runtime_error&)
        {
            threw = true;
        }
    }).join();
    EXPECT_TRUE(threw);
    EXPECT_EQ(released.load(), 1);
}

}  // namespace
}  // namespace lumo::objc_test
