// The action queue that every object runs its operations through, on the smallest object that
// has one: each action is handed a request id when it starts and stays in flight until the test
// completes or replaces it.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "Common/ThreadedExecutor.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSEntityBase.h"

namespace lumo::sync_test {
namespace {

class QueuedOperation
{
public:
    virtual ~QueuedOperation() = default;
    virtual void reject(const TErrorInfo& error) = 0;

    std::int32_t type = 0;
};

class QueuedObject : public TSEntityBase<QueuedObject, QueuedOperation>
{
public:
    using Base = TSEntityBase<QueuedObject, QueuedOperation>;
    using Call = Base::Operation<1, std::string>;
    using Replacement = std::function<ActionReplaceHelper(Action&)>;

    explicit QueuedObject(executors::Asio executor) : Base(nullptr, {}, std::move(executor)) {}

    future<Call::Result, std::exception_ptr> call()
    {
        Call operation(executors::Sync::get(), nullptr);
        auto result = operation.get_future();
        addNewAction(createAction(std::move(operation), true));
        return result;
    }
    void replace(int requestId, const Replacement& replacement) { replaceAction(requestId, replacement); }

    std::string sid() const override { return "Q1"; }
    std::int32_t lastEventId() const override { return 0; }
    std::string type() const override { return "queue"; }
    void onSubscriptionUpdated(TSSubscriptionState) override {}
    void onRemoteEvent(const std::string&, std::shared_ptr<ITSJsonObject>, bool) override {}
    void onSubscriptionError(const TErrorInfo&) override {}

    /// The request ids of the actions started so far, in order.
    std::vector<int> started;

protected:
    bool processSingleAction(std::shared_ptr<Action> action) override
    {
        action->requestId = static_cast<int>(started.size()) + 1;
        started.push_back(action->requestId);
        return true;
    }
};

TEST(ActionQueue, AReplacementThatThrowsAnswersItsCallersAndTheQueueGoesOn)
{
    auto pool = std::make_shared<ThreadedExecutor>(1, "QueueTest");
    auto object = std::make_shared<QueuedObject>(executors::Asio(pool));
    auto first = object->call();
    auto second = object->call();
    ASSERT_EQ(object->started, std::vector<int>{1});

    EXPECT_NO_THROW(object->replace(1, [](QueuedObject::Action&) -> QueuedObject::ActionReplaceHelper {
        throw std::runtime_error("out of memory");
    }));
    const auto answer = first.get(std::chrono::milliseconds(0));
    ASSERT_TRUE(answer.has_value()) << "the caller was never answered";
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->error.code, SyncError::INTERNAL);
    EXPECT_EQ(answer->error.message, "out of memory");
    EXPECT_EQ(object->started, (std::vector<int>{1, 2})) << "the next action starts";
    EXPECT_FALSE(second.get(std::chrono::milliseconds(0)).has_value());
    pool->stop();
}

}  // namespace
}  // namespace lumo::sync_test
