#pragma once

#import "ZELMutator.h"

#include "Sync/ITSDocument.h"

#include <memory>

/// Carries an application's mutator block into the core. The core calls `onApplied` on one of
/// its threads, or on the thread that queued the change, with the object's locks held; the block
/// runs there, synchronously, inside an autorelease pool of its own.
///
/// No change (an empty answer) when the block is nil, answers nil, or answers data that cannot be
/// written as JSON (logged). A block that raises an Objective-C exception makes `onApplied` throw
/// a `std::runtime_error` naming it, which the object's queue turns into a failure of that
/// mutation (code 1400); the exception never unwinds through the core's frames.
class ZELMutatorInternal : public lumo::ITSMutator
{
public:
    /// Keeps a copy of `mutator` (nil allowed).
    explicit ZELMutatorInternal(ZELMutator mutator);
    ~ZELMutatorInternal() override;
    ZELMutatorInternal(const ZELMutatorInternal&) = delete;
    ZELMutatorInternal& operator=(const ZELMutatorInternal&) = delete;

    std::shared_ptr<lumo::ITSJsonObject> onApplied(std::shared_ptr<const lumo::ITSJsonObject> data) override;

private:
    const ZELMutator _mutator;
};
