#import "ZELMutatorInternal.h"

#import "AutoreleasePool.h"
#import "FoundationStrings.h"
#import "ZELHelpers.h"

#include <stdexcept>
#include <string>

namespace {

std::string utf8(NSString* text)
{
    std::string bytes;
    lumo::platform::bytesFromString(text, bytes);
    return bytes;
}

/// Calls the block, catching what it raises into `raised`. Kept apart from every object with a
/// destructor: a C++ exception from the block that crosses a frame holding @try/@catch skips that
/// frame's destructors, while the frames around it unwind normally.
NSMutableDictionary* callCatchingRaises(ZELMutator mutator, NSMutableDictionary* current, std::string& raised)
{
    @try
    {
        return mutator(current);
    }
    @catch (NSException* exception)
    {
        raised = utf8([exception name]) + ": " + utf8([exception reason]);
    }
    @catch (id thrown)
    {
        raised = "an object of class " + utf8(NSStringFromClass([thrown class]));
    }
    return nil;
}

}  // namespace

ZELMutatorInternal::ZELMutatorInternal(ZELMutator mutator)
    : _mutator(Block_copy(mutator))  // nil copies to nil
{
}

ZELMutatorInternal::~ZELMutatorInternal()
{
    Block_release(_mutator);
}

std::shared_ptr<lumo::ITSJsonObject> ZELMutatorInternal::onApplied(std::shared_ptr<const lumo::ITSJsonObject> data)
{
    if (!_mutator)
        return nullptr;
    // Drained also when the exception below leaves: it owns what the block autoreleased.
    lumo::platform::AutoreleasePoolScope pool;
    std::string raised;
    NSMutableDictionary* changed = callCatchingRaises(_mutator, [ZELHelpers mutableLocalDataFromInternal:data], raised);
    if (!raised.empty())
        throw std::runtime_error("Mutator raised " + raised);
    return [ZELHelpers internalJsonObjectFromLocalData:changed];
}
