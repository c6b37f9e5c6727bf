#pragma once

// Stand-in for CoreFoundation's deep copy of a property list (GNUstep Base has no CoreFoundation).

#import <Foundation/Foundation.h>

typedef unsigned long CFOptionFlags;

enum : CFOptionFlags
{
    kCFPropertyListImmutable = 0,
    kCFPropertyListMutableContainers = 1,
    kCFPropertyListMutableContainersAndLeaves = 2,
};

/// A deep copy of `propertyList`, retained: the caller releases it. Dictionaries and arrays are
/// copied member by member, as mutable containers when `options` asks for them (strings and data
/// become mutable too with kCFPropertyListMutableContainersAndLeaves); every other value is copied
/// with `copy`. nil gives nil. The allocator is not used. Any thread.
id CFPropertyListCreateDeepCopy(const void* allocator, id propertyList, CFOptionFlags options);
