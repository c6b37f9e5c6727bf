#import "ObjCTestHelpers.h"

@implementation DeallocCounter

+ (instancetype)counterWith:(std::atomic<int>*)counter
{
    DeallocCounter* object = [[self alloc] init];
    object->_counter = counter;
    return [object autorelease];
}

- (void)dealloc
{
    ++*_counter;
    [super dealloc];
}

@end
