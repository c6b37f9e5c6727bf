// Documents over a real Pellwire client against the local gateway's document store.

#include <gtest/gtest.h>

#include "DataServiceWireFixture.h"
#include "Sync/TSDocument.h"
#include "Sync/TSRegistry.h"

namespace lumo::sync_test {
namespace {

class NoObserver : public ITSDocumentObserver
{
public:
    void onOpened(std::shared_ptr<ITSDocument>) override {}
    void onRemoved(const TSEventContext&) override {}
    void onUpdated(const TSEventContext&, std::shared_ptr<const ITSJsonObject>, std::shared_ptr<const ITSJsonObject>) override {}
    void onErrorOccurred(const TErrorInfo&) override {}
    void onSyncStateChanged(TSSubscriptionState, const std::string&) override {}
};

class Increment : public ITSMutator
{
public:
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject> data) override
    {
        auto next = data->clone();
        long long count = 0;
        data->get("count")->get(count);
        next->set("count", ITSFactory::createParser()->create(count + 1));
        return next;
    }
};

/// One client with the gateway's document store; documents are made with `make`.
class DocumentOverTheWire : public DataServiceOverTheWire<TSRegistry>
{
protected:
    void SetUp() override
    {
        DataServiceOverTheWire::SetUp();
        service.keepDocuments();
    }
    std::shared_ptr<TSDocument> make()
    {
        return std::make_shared<TSDocument>(registry, data, std::weak_ptr<ITSSubscriptions>(), executors::Asio(pool),
                                            observer);
    }

    std::shared_ptr<NoObserver> observer = std::make_shared<NoObserver>();
};

template <typename T>
T await(const future<T>& result)
{
    auto value = result.get(EVENTUALLY);
    EXPECT_TRUE(value.has_value()) << "no answer";
    return value.has_value() ? *value : T{};
}

TEST_F(DocumentOverTheWire, TwoInstancesShareOneDocumentAndConflictingMutationsConverge)
{
    const auto parser = ITSFactory::createParser();
    auto first = make();
    ASSERT_TRUE(await(first->create("shared doc/1", "", parser->parse(R"({"count":0})"), 60)).success);
    EXPECT_GT(first->getExpirationDate(), 0);
    auto second = make();
    const auto opened = await(second->open("shared doc/1", false));
    ASSERT_TRUE(opened.success) << opened.error.message;
    EXPECT_EQ(second->getSid(), first->getSid());

    // Both write on the revision they hold; the loser rereads and runs its mutator again.
    auto increment = std::make_shared<Increment>();
    auto a = first->mutateData(increment, nullptr);
    auto b = second->mutateData(increment, nullptr);
    ASSERT_TRUE(await(a).success);
    ASSERT_TRUE(await(b).success);
    auto check = make();
    ASSERT_TRUE(await(check->open(first->getSid(), false)).success);
    EXPECT_EQ(check->getData()->serialize(), R"({"count":2})");

    // Forced conflicts are retried; a name in use and a removed document are refused.
    service.failPreconditions(2);
    ASSERT_TRUE(await(first->mutateData(increment, nullptr)).success);
    const auto taken = await(make()->create("shared doc/1", "", nullptr, -1));
    EXPECT_EQ(taken.error.status, 409u);
    ASSERT_TRUE(await(first->removeDocument()).success);
    const auto gone = await(make()->open(first->getSid(), false));
    EXPECT_EQ(gone.error.status, 404u);
    EXPECT_EQ(gone.error.code, 54100u);
    EXPECT_TRUE(service.violations().empty());
}

}  // namespace
}  // namespace lumo::sync_test
