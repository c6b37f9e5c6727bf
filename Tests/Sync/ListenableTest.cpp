#include <gtest/gtest.h>

#include "Sync/TSListenable.h"

namespace lumo {
namespace {

struct Observer
{
    int calls = 0;
};

class Listenable : public TSListenable<std::weak_ptr<Observer>>
{
public:
    using TSListenable::TSListenable;
};

TEST(Listenable, EachLiveObserverIsCalledOnceAndAThrowingOneStopsNoOther)
{
    auto first = std::make_shared<Observer>();
    auto second = std::make_shared<Observer>();
    Listenable set(first);
    set.addListener(first);
    set.addListener(second);
    set.addListener(std::weak_ptr<Observer>());
    int published = 0;
    set.publishEvent([&](std::shared_ptr<Observer> observer) {
        ++observer->calls;
        if (++published == 1)
            throw std::runtime_error("observer fails");
    });
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(second->calls, 1);

    second.reset();
    published = 0;
    set.publishEvent([&](std::shared_ptr<Observer> observer) {
        ++observer->calls;
        ++published;
    });
    EXPECT_EQ(published, 1);
    EXPECT_EQ(first->calls, 2);
}

TEST(Listenable, EntityCacheReplacesUnlessAskedForNewerOnly)
{
    TSEntityCache<bool> cache;
    EXPECT_EQ(cache.get(), nullptr);
    const auto live = std::make_shared<CachedEntity>("ET1", nullptr, "1", 5, 0);
    EXPECT_EQ(live->state, CachedEntity::live);
    EXPECT_GT(live->cachedAt, 0);
    ASSERT_TRUE(cache.update(live, true).has_value());
    EXPECT_FALSE(cache.update(std::make_shared<CachedEntity>(5), true).has_value());
    EXPECT_EQ(cache.get(), live);
    const auto tombstone = std::make_shared<CachedEntity>(5);
    EXPECT_EQ(tombstone->state, CachedEntity::tombstone);
    EXPECT_TRUE(cache.update(tombstone, false).has_value());
    EXPECT_EQ(cache.get(), tombstone);
    cache.clearItems();
    EXPECT_EQ(cache.get(), tombstone);
}

}  // namespace
}  // namespace lumo
