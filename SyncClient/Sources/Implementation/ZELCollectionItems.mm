#import "ZELListItem.h"
#import "ZELMapItem.h"

#import "FoundationStrings.h"
#import "ZELHelpers.h"

#include "Sync/ITSCollection.h"

@implementation ZELListItem

@synthesize listItemInternal = _listItemInternal;

- (instancetype)initWithListItemInternal:(std::shared_ptr<const lumo::ITSListItem>)item
{
    if (!item)
    {
        [self release];
        return nil;
    }
    if ((self = [super init]))
        _listItemInternal = std::move(item);
    return self;
}

- (void)dealloc
{
    _listItemInternal.reset();
    [super dealloc];
}

// A plain `init` leaves no record; the readers then answer nothing.

- (std::int64_t)getIndex
{
    return _listItemInternal ? _listItemInternal->getIndex() : 0;
}

- (NSDictionary*)getData
{
    return _listItemInternal ? [ZELHelpers localDataFromInternal:_listItemInternal->getData()] : nil;
}

- (double)getExpirationTimestamp
{
    return _listItemInternal ? static_cast<double>(_listItemInternal->getExpirationDate()) : 0;
}

- (NSString*)description
{
    return [NSString stringWithFormat:@"<%@: %p, index: %lld, data: %@>", NSStringFromClass([self class]), self,
                                      static_cast<long long>([self getIndex]), [self getData]];
}

@end

@implementation ZELMapItem

@synthesize mapItemInternal = _mapItemInternal;

- (instancetype)initWithMapItemInternal:(std::shared_ptr<const lumo::ITSMapItem>)item
{
    if (!item)
    {
        [self release];
        return nil;
    }
    if ((self = [super init]))
        _mapItemInternal = std::move(item);
    return self;
}

- (void)dealloc
{
    _mapItemInternal.reset();
    [super dealloc];
}

- (NSString*)getKey
{
    return _mapItemInternal ? lumo::platform::stringFromBytes(_mapItemInternal->getKey()) : nil;
}

- (NSDictionary*)getData
{
    return _mapItemInternal ? [ZELHelpers localDataFromInternal:_mapItemInternal->getData()] : nil;
}

- (double)getExpirationTimestamp
{
    return _mapItemInternal ? static_cast<double>(_mapItemInternal->getExpirationDate()) : 0;
}

- (NSString*)description
{
    return [NSString stringWithFormat:@"<%@: %p, key: %@, data: %@>", NSStringFromClass([self class]), self,
                                      [self getKey], [self getData]];
}

@end
