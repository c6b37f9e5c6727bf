#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

/// An observer that keeps what it heard, in order.
struct Hearing
{
    std::vector<std::string> heard;
};

TEST(Listenable, AJoiningObserverHearsItsJoinFirstThenEveryLaterPublicationAndNothingEarlier)
{
    auto first = std::make_shared<Hearing>();
    auto joining = std::make_shared<Hearing>();
    auto throwing = std::make_shared<Hearing>();
    auto gone = std::make_shared<Hearing>();
    TSListenable<std::weak_ptr<Hearing>> set(first);
    const auto hear = [](std::string what) {
        return [what](std::shared_ptr<Hearing> observer) { observer->heard.push_back(what); };
    };
    int goneJoined = 0;
    // While a publication runs, the next ones wait behind it in the order they were made: one
    // made before the joins must not reach the joining observers, one made after them must.
    set.publishEvent([&](std::shared_ptr<Hearing> observer) {
        observer->heard.push_back("before");
        set.publishEvent(hear("early"));
        set.addListenerAfter(joining, hear("joined"));
        set.addListenerAfter(throwing, [](std::shared_ptr<Hearing> observer) {
            observer->heard.push_back("joined");
            throw std::runtime_error("observer fails");
        });
        set.addListenerAfter(gone, [&](std::shared_ptr<Hearing>) { ++goneJoined; });
        gone.reset();
        set.publishEvent(hear("after"));
    });
    EXPECT_EQ(first->heard, (std::vector<std::string>{"before", "early", "after"}));
    EXPECT_EQ(joining->heard, (std::vector<std::string>{"joined", "after"}));
    EXPECT_EQ(throwing->heard, (std::vector<std::string>{"joined", "after"}));
    EXPECT_EQ(goneJoined, 0);
}

}  // namespace
}  // namespace lumo
