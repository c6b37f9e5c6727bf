#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Common/AbstractExecutor.h"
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

TEST(Listenable, AnObserverJoiningAfterTheRemovalWasToldHearsItAfterItsJoin)
{
    // Joins queued before and after the removal, while a publication runs; a second report of
    // the removal reaches nobody.
    auto first = std::make_shared<Hearing>();
    auto early = std::make_shared<Hearing>();
    auto late = std::make_shared<Hearing>();
    auto after = std::make_shared<Hearing>();
    TSListenable<std::weak_ptr<Hearing>> set(first);
    const auto hear = [](std::string what) {
        return [what](std::shared_ptr<Hearing> observer) { observer->heard.push_back(what); };
    };
    set.publishEvent([&](std::shared_ptr<Hearing> observer) {
        observer->heard.push_back("before");
        set.addListenerAfter(early, hear("joined"));
        set.publishRemoval(hear("removed"));
        set.addListenerAfter(late, hear("joined"));
    });
    set.publishRemoval(hear("removed again"));
    set.addListenerAfter(after, hear("joined"));
    const std::vector<std::string> joinedThenRemoved{"joined", "removed"};
    EXPECT_EQ(first->heard, (std::vector<std::string>{"before", "removed"}));
    EXPECT_EQ(early->heard, joinedThenRemoved);
    EXPECT_EQ(late->heard, joinedThenRemoved);
    EXPECT_EQ(after->heard, joinedThenRemoved);
}

/// A pool whose loop no thread runs: what is posted to it waits until the pool is destroyed.
struct IdlePool : AbstractExecutor
{
    boost::asio::io_context& get_context() override { return context; }
    std::weak_ptr<Timer> allocateTimer() override { return {}; }
    void deallocateTimer(std::weak_ptr<Timer>) override {}
    std::weak_ptr<boost::asio::io_context::strand> allocateStrand() override { return {}; }
    void deallocateStrand(std::weak_ptr<boost::asio::io_context::strand>) override {}

    boost::asio::io_context context;
};

TEST(TransportThread, RunsNoApplicationCodeOnceItsPoolHasStoppedOrIsGone)
{
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "pool gone" : "pool stopped");
        auto pool = std::make_shared<IdlePool>();
        auto observer = std::make_shared<Hearing>();
        TSListenable<std::weak_ptr<Hearing>> set(observer);
        bool posted = false;
        {
            TSTransportThread::Scope marked(pool);
            if (gone) {
                pool.reset();
            } else {
                pool->context.stop();
            }
            EXPECT_TRUE(TSTransportThread::active());
            set.publishEvent([](std::shared_ptr<Hearing> heard) { heard->heard.push_back("published"); });
            TSTransportThread::post([&] { posted = true; });
        }
        EXPECT_TRUE(observer->heard.empty());
        EXPECT_FALSE(posted);
        EXPECT_FALSE(TSTransportThread::active());
    }
}

TEST(TransportThread, WhatItLeftToAPoolThatNeverRunsItIsFreedWithThePool)
{
    // A publication and a join left to the pool keep what they hold, and the observer set they
    // belong to, until the pool that was to run them is destroyed, not longer.
    auto pool = std::make_shared<IdlePool>();
    auto observer = std::make_shared<Hearing>();
    auto joining = std::make_shared<Hearing>();
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByThem = held;
    auto set = std::make_unique<TSListenable<std::weak_ptr<Hearing>>>(observer);
    {
        TSTransportThread::Scope marked(pool);
        set->publishEvent([held](std::shared_ptr<Hearing> heard) { heard->heard.push_back("published"); });
        set->addListenerAfter(joining, [held](std::shared_ptr<Hearing> heard) { heard->heard.push_back("joined"); });
    }
    held.reset();
    set.reset();
    pool->context.stop();
    EXPECT_FALSE(heldByThem.expired());
    pool.reset();
    EXPECT_TRUE(heldByThem.expired());
    EXPECT_TRUE(observer->heard.empty());
    EXPECT_TRUE(joining->heard.empty());
}

TEST(TransportThread, AnAnswerLeftToAPoolThatNeverRunsItIsGivenWhereTheApplicationMayRun)
{
    // A call that answers someone, left to the pool on a transport thread, is answered all the
    // same when the pool frees it unrun: never on the transport thread (the pool gone at once:
    // on a thread of its own), and never under a queue lock (once it is released).
    for (const bool gone : {true, false}) {
        SCOPED_TRACE(gone ? "pool gone" : "pool destroyed by a thread holding a queue lock");
        auto pool = std::make_shared<IdlePool>();
        auto answered = std::make_shared<std::promise<std::thread::id>>();
        auto heard = answered->get_future();
        bool ran = false;
        {
            TSTransportThread::Scope marked(pool);
            if (gone) {
                pool.reset();
            }
            TSAfterQueueLock::run(
                [&ran](bool mayReachApplication) {
                    if (!mayReachApplication) {
                        return false;
                    }
                    ran = true;
                    return true;
                },
                [answered] { answered->set_value(std::this_thread::get_id()); });
        }
        if (!gone) {
            TSAfterQueueLock::Scope queueLock;
            pool.reset();
            EXPECT_EQ(heard.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        }
        ASSERT_EQ(heard.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        if (gone) {
            EXPECT_NE(heard.get(), std::this_thread::get_id());
        } else {
            EXPECT_EQ(heard.get(), std::this_thread::get_id());
        }
        EXPECT_FALSE(ran);
    }
}

}  // namespace
}  // namespace lumo
