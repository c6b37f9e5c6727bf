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

}  // namespace
}  // namespace lumo
