/*
 * Tests TSRegistry's rule of one live instance per SID. For a duplicate, upsertEntity returns the
 * live instance it already holds. onInstanceDestructing, called from each Entity destructor,
 * answers true only for the instance registered under that SID. The tests also cover an entry
 * whose instance died before its destructor reached the registry, a duplicate ending in that
 * window, and destruction after clear().
 */
#include <gtest/gtest.h>

#include "Sync/TSRegistry.h"

namespace lumo {
namespace {

/// An object that asks the registry from its destructor, as every object does.
class Entity : public ITSEntity
{
public:
    // When given, unsubscribed receives the registry's answer at destruction; the held shared_ptr
    // keeps the registry alive until every Entity is gone.
    Entity(std::string sid, std::shared_ptr<TSRegistry> registry, bool* unsubscribed = nullptr)
        : _sid(std::move(sid)), _registry(std::move(registry)), _unsubscribed(unsubscribed)
    {
    }
    ~Entity() override
    {
        // The answer tells this object whether to leave the subscription.
        const bool answer = _registry->onInstanceDestructing(_sid, this);
        if (_unsubscribed)
            *_unsubscribed = answer;
    }
    std::string sid() const override { return _sid; }

private:
    std::string _sid;
    std::shared_ptr<TSRegistry> _registry;
    bool* _unsubscribed;
};

TEST(Registry, OneLiveInstancePerSidAcrossKinds)
{
    auto registry = std::make_shared<TSRegistry>();
    auto first = std::make_shared<Entity>("ET1", registry);
    EXPECT_EQ(registry->upsertEntity(first), first);

    // Starts true, so the check passes only if the destructor writes false.
    bool duplicateUnsubscribed = true;
    {
        auto duplicate = std::make_shared<Entity>("ET1", registry, &duplicateUnsubscribed);
        EXPECT_EQ(registry->upsertEntity(duplicate), first);
    }
    EXPECT_FALSE(duplicateUnsubscribed) << "a duplicate must leave the registered instance's subscription";
    EXPECT_EQ(registry->upsertEntity(std::make_shared<Entity>("ET1", registry)), first);

    bool registeredUnsubscribed = false;
    auto other = std::make_shared<Entity>("ES2", registry, &registeredUnsubscribed);
    registry->upsertEntity(other);
    other.reset();
    EXPECT_TRUE(registeredUnsubscribed);

    bool unregisteredUnsubscribed = true;
    // Never upserted, so the registry has no entry for it and its destructor is answered false.
    std::make_shared<Entity>("", registry, &unregisteredUnsubscribed).reset();
    EXPECT_FALSE(unregisteredUnsubscribed) << "an object whose open never succeeded has no entry";
}

TEST(Registry, ADyingInstanceCountsAsAbsent)
{
    auto registry = std::make_shared<TSRegistry>();
    // The registered instance has died but its destructor has not reached the registry yet.
    struct Quiet : ITSEntity
    {
        std::string sid() const override { return "ET1"; }
    };
    // Quiet has no destructor hook, so its death leaves an entry whose instance has expired; the
    // raw pointer serves only as its identity afterwards.
    Quiet* dying = nullptr;
    {
        auto quiet = std::make_shared<Quiet>();
        dying = quiet.get();
        registry->upsertEntity(quiet);
    }
    auto fresh = std::make_shared<Entity>("ET1", registry);
    // The entry's instance has expired, so the fresh one takes the SID and is returned.
    EXPECT_EQ(registry->upsertEntity(fresh), fresh);
    // The dying instance's destructor arrives late: the SID is the fresh instance's now.
    EXPECT_FALSE(registry->onInstanceDestructing("ET1", dying));
    EXPECT_EQ(registry->upsertEntity(std::make_shared<Entity>("ET1", registry)), fresh);
}

TEST(Registry, ADuplicateEndingWhileTheRegisteredInstanceDiesLeavesItsEntry)
{
    // A duplicate (handed the registered instance when it asked) ends while the registered
    // instance is inside its destructor, which has not reached the registry yet.
    auto registry = std::make_shared<TSRegistry>();
    struct Quiet : ITSEntity
    {
        std::string sid() const override { return "ET1"; }
    };
    auto registered = std::make_shared<Quiet>();
    bool duplicateUnsubscribed = true;
    auto duplicate = std::make_shared<Entity>("ET1", registry, &duplicateUnsubscribed);
    ASSERT_EQ(registry->upsertEntity(registered), registered);
    ASSERT_EQ(registry->upsertEntity(duplicate), registered);
    Quiet* dying = registered.get();
    // The registered instance is gone, but its entry stays until its own destructing call, which
    // here comes last.
    registered.reset();
    duplicate.reset();
    EXPECT_FALSE(duplicateUnsubscribed) << "the duplicate took the dying instance's subscription";
    // The late call from the registered instance itself is still answered true.
    EXPECT_TRUE(registry->onInstanceDestructing("ET1", dying)) << "the registered instance must give back its own";
}

TEST(Registry, AfterClearingEveryDestructorIsToldToLeaveItsSubscription)
{
    auto registry = std::make_shared<TSRegistry>();
    bool unsubscribed = true;
    auto entity = std::make_shared<Entity>("ET1", registry, &unsubscribed);
    registry->upsertEntity(entity);
    // After clear() no entry remains, so the destructor below is answered false.
    registry->clear();
    entity.reset();
    EXPECT_FALSE(unsubscribed);
}

}  // namespace
}  // namespace lumo
