#import "CFPropertyList.h"

id CFPropertyListCreateDeepCopy(const void* allocator, id propertyList, CFOptionFlags options)
{
    const bool mutableContainers = options != kCFPropertyListImmutable;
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
        if (mutableContainers)
            return copy;
        NSDictionary* frozen = [copy copy];
        [copy release];
        return frozen;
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
        if (mutableContainers)
            return copy;
        NSArray* frozen = [copy copy];
        [copy release];
        return frozen;
    }
    if (options == kCFPropertyListMutableContainersAndLeaves &&
        ([propertyList isKindOfClass:[NSString class]] || [propertyList isKindOfClass:[NSData class]]))
        return [propertyList mutableCopy];
    return [propertyList copy];
}
