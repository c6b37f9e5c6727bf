#import "CFPropertyList.h"

namespace {

/// `copy` itself when mutable containers are asked for, else an immutable copy of it; either retained.
id withMutability(id copy, CFOptionFlags options)
{
    if (options != kCFPropertyListImmutable)
        return copy;
    id frozen = [copy copy];
    [copy release];
    return frozen;
}

}  // namespace

id CFPropertyListCreateDeepCopy(const void* allocator, id propertyList, CFOptionFlags options)
{
    if ([propertyList isKindOfClass:[NSDictionary class]])
    {
        NSDictionary* dictionary = propertyList;
        NSMutableDictionary* copy = [[NSMutableDictionary alloc] initWithCapacity:[dictionary count]];
        for (id key in dictionary)
        {
            id value = CFPropertyListCreateDeepCopy(allocator, [dictionary objectForKey:key], options);
            [copy setObject:value forKey:key];
            [value release];
        }
        return withMutability(copy, options);
    }
    if ([propertyList isKindOfClass:[NSArray class]])
    {
        NSArray* array = propertyList;
        NSMutableArray* copy = [[NSMutableArray alloc] initWithCapacity:[array count]];
        for (id element in array)
        {
            id value = CFPropertyListCreateDeepCopy(allocator, element, options);
            [copy addObject:value];
            [value release];
        }
        return withMutability(copy, options);
    }
    if (options == kCFPropertyListMutableContainersAndLeaves &&
        ([propertyList isKindOfClass:[NSString class]] || [propertyList isKindOfClass:[NSData class]]))
        return [propertyList mutableCopy];
    return [propertyList copy];
}
