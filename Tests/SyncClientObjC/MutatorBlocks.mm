#import "MutatorBlocks.h"

#import "ObjCTestHelpers.h"
#import "ZELMutatorInternal.h"

namespace lumo::objc_test {

std::shared_ptr<ITSMutator> mutatorBridge(MutatorBlock kind, std::atomic<int>* released)
{
    if (kind == MutatorBlock::Absent)
        return std::make_shared<ZELMutatorInternal>(nil);
    // A block on this function's stack: the bridge must keep its own copy.
    return std::make_shared<ZELMutatorInternal>(^NSMutableDictionary*(NSMutableDictionary* data) {
        if (released)
            [DeallocCounter counterWith:released];
        switch (kind)
        {
        case MutatorBlock::AnswersDate:
            return [NSMutableDictionary dictionaryWithObject:[NSDate date] forKey:@"when"];
        case MutatorBlock::RaisesException:
            [NSException raise:NSInvalidArgumentException format:@"no %@ here", @"count"];
            return data;
        case MutatorBlock::RaisesOtherObject:
            @throw @"not an exception";
        case MutatorBlock::CountsUp: {
            NSMutableDictionary* changed = data ? data : [NSMutableDictionary dictionary];
            NSNumber* count = [changed objectForKey:@"count"];
            [changed setObject:[NSNumber numberWithLongLong:[count longLongValue] + 1] forKey:@"count"];
            return changed;
        }
        default:
            return static_cast<NSMutableDictionary*>(nil);
        }
    });
}

}  // namespace lumo::objc_test
