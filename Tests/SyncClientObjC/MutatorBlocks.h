#pragma once

// Mutator bridges over Objective-C blocks, for tests written in C++ (a C++ `catch`, and so
// EXPECT_THROW, works only outside Objective-C++ files).

#include <atomic>
#include <memory>

namespace lumo {
class ITSMutator;
}

namespace lumo::objc_test {

enum class MutatorBlock
{
    Absent,            ///< no block at all (nil)
    AnswersNil,        ///< leaves the data as it is
    AnswersDate,       ///< answers {"when": <an NSDate>}, which JSON cannot hold
    RaisesException,   ///< raises NSInvalidArgumentException "no count here"
    RaisesOtherObject, ///< @throw of a string, no NSException
    CountsUp,          ///< sets "count" to one more than it was (0 when absent)
};

/// A bridge over a block that behaves as `kind` says. When `released` is given, the block first
/// autoreleases an object that counts its deallocation there.
std::shared_ptr<ITSMutator> mutatorBridge(MutatorBlock kind, std::atomic<int>* released = nullptr);

}  // namespace lumo::objc_test
