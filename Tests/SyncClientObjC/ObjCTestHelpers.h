#pragma once

#import <Foundation/Foundation.h>

#include <atomic>

/// An object that counts its deallocations, to see whether an autorelease pool freed it.
@interface DeallocCounter : NSObject
{
    std::atomic<int>* _counter;
}
+ (instancetype)counterWith:(std::atomic<int>*)counter;  // autoreleased
@end
