/*
 * Checks the identifier and helper utilities. Request ids are "RQ" plus 32 lower-case hex digits
 * of a version-4 UUID, plain ids are always those 32 digits, and ids drawn on four threads never
 * collide. locked_take empties a Locked value while locked_clone copies it. visit calls back only
 * while the weak pointer's object lives, and holds it for the call. StateMachine keeps the first
 * state registered under an id and returns the previous id on each switch.
 */
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Locked.h"
#include "Common/StateMachine.h"
#include "Common/UidGenerator.h"

namespace lumo {
namespace {

// 32 lower-case hex digits of a version-4 UUID: the 13th digit is 4, the 17th one of 8, 9, a, b.
bool isVersion4Hex(const std::string& id)
{
    // Exactly 32 characters, all from lower-case hex, so upper-case digits and dashes fail here.
    if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return false;
    }
    // Index 12 is the version digit; index 16 carries the variant bits, which limit it to 8, 9, a
    // or b.
    return id[12] == '4' && std::string("89ab").find(id[16]) != std::string::npos;
}

TEST(UidGenerator, RequestIdsAreRqAndVersion4HexDigits)
{
    const auto first = UidGenerator::getRequestId();
    const auto second = UidGenerator::getRequestId();
    for (const auto& id : {first, second}) {
        EXPECT_EQ(id.substr(0, 2), "RQ");
        EXPECT_TRUE(isVersion4Hex(id.substr(2))) << id;
    }
    EXPECT_NE(first, second);
}

TEST(UidGenerator, PlainIdsAreAlways32DigitsWhateverTheCapacityOrPrefix)
{
    // Capacities below, at and above 32 (0, 1, 36, 100) must not change the length or the format.
    for (size_t capacity : {size_t(0), size_t(1), size_t(36), size_t(100)}) {
        EXPECT_TRUE(isVersion4Hex(UidGenerator::get(capacity))) << capacity;
    }
    // An empty prefix gives the bare 32 digits.
    EXPECT_TRUE(isVersion4Hex(UidGenerator::getWithPrefix("")));
    const auto prefixed = UidGenerator::getWithPrefix("ctx-");
    EXPECT_EQ(prefixed.substr(0, 4), "ctx-");
    EXPECT_TRUE(isVersion4Hex(prefixed.substr(4)));
}

TEST(UidGenerator, IdsDrawnOnManyThreadsAreDistinct)
{
    // Each thread fills only its own vector, so no lock is needed. The outer vector is never
    // resized, so the references captured below stay valid. 4 × 250 = 1000 ids, and a set of 1000
    // means no duplicate.
    std::vector<std::vector<std::string>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& ids : drawn) {
        threads.emplace_back([&ids] {
            for (int i = 0; i < 250; ++i) {
                ids.push_back(UidGenerator::getRequestId());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::string> all;
    for (const auto& ids : drawn) {
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), 1000u);
}

TEST(Locked, TakeEmptiesTheValueAndCloneLeavesIt)
{
    Locked<std::list<int>> numbers(std::list<int>{1, 2, 3});
    EXPECT_EQ(locked_clone(numbers), (std::list<int>{1, 2, 3}));
    EXPECT_EQ(locked_take(numbers), (std::list<int>{1, 2, 3}));
    // The first take left the list empty, so a second take returns an empty list.
    EXPECT_TRUE(locked_take(numbers).empty());
    EXPECT_TRUE(locked_clone(numbers).empty());
}

TEST(Visit, CallsOnlyWhileTheObjectIsAliveAndHoldsItDuringTheCall)
{
    auto object = std::make_shared<int>(7);
    std::weak_ptr<int> weak = object;
    int seen = 0;
    lumo::visit(weak, [&](std::shared_ptr<int> p) {
        object.reset();  // the visit's own reference keeps it alive
        seen = *p;
    });
    EXPECT_EQ(seen, 7);
    // Once the callback returns, the visit's reference is released, and with `object` reset the
    // weak pointer expires.
    EXPECT_TRUE(weak.expired());

    bool called = false;
    lumo::visit(weak, [&](const std::shared_ptr<int>&) { called = true; });
    EXPECT_FALSE(called);
    // A default weak pointer never locks, so the callback is skipped.
    lumo::visit(std::weak_ptr<int>(), [&](const std::shared_ptr<int>&) { called = true; });
    EXPECT_FALSE(called);
}

struct State
{
    explicit State(std::string n) : name(std::move(n)) {}
    std::string name;
};

TEST(StateMachine, FirstRegistrationStaysAndUnknownIdsGiveNothing)
{
    StateMachine<State> machine;
    EXPECT_EQ(machine.getCurrentState(), nullptr);  // no current id yet (-1)
    EXPECT_EQ(machine.currentStateId(), -1);

    machine.registerState(1, std::make_shared<State>("first"));
    // A second registration under id 1 is ignored: "first" must remain.
    machine.registerState(1, std::make_shared<State>("second"));
    machine.registerState(2, std::make_shared<State>("two"));

    // The return value is the previous id, which is -1 before any switch.
    EXPECT_EQ(machine.setCurrentStateId(1), -1);
    ASSERT_NE(machine.getCurrentState(), nullptr);
    EXPECT_EQ(machine.getCurrentState()->name, "first");

    EXPECT_EQ(machine.setCurrentStateId(2), 1);
    EXPECT_EQ(machine.getCurrentState()->name, "two");

    // An id with no registered state leaves no current state.
    machine.setCurrentStateId(42);
    EXPECT_EQ(machine.getCurrentState(), nullptr);
}

}  // namespace
}  // namespace lumo
