#import "ZELPaginators.h"

#import "CollectionValues.h"
#import "OperationAnswer.h"

namespace platform = lumo::platform;

namespace {

/// A fresh array of fresh item objects, in the page's order.
template <typename ItemObject, typename Items, typename Make>
NSMutableArray* itemObjects(const Items& items, Make make)
{
    NSMutableArray* objects = [NSMutableArray arrayWithCapacity:items.size()];
    for (const auto& item : items)
        if (ItemObject* object = make([ItemObject alloc], item))
        {
            [objects addObject:object];
            [object release];
        }
    return objects;
}

NSString* pageDescription(id page, BOOL hasNext, BOOL hasPrevious, NSArray* items)
{
    return [NSString stringWithFormat:@"<%@: %p, hasNextPage: %@, hasPreviousPage: %@, items: %@>",
                                      NSStringFromClass([page class]), page, hasNext ? @"true" : @"false",
                                      hasPrevious ? @"true" : @"false", items];
}

}  // namespace

@implementation ZELListPaginator

@synthesize listPaginatorInternal = _listPaginatorInternal;

- (instancetype)initWithListPaginatorInternal:(std::shared_ptr<lumo::ITSList::Paginator>)paginator
{
    if (!paginator)
    {
        [self release];
        return nil;
    }
    if ((self = [super init]))
        _listPaginatorInternal = std::move(paginator);
    return self;
}

- (void)dealloc
{
    _listPaginatorInternal.reset();
    [super dealloc];
}

- (NSMutableArray*)getItems
{
    return itemObjects<ZELListItem>(self.listPaginatorInternal->getItems(), [](ZELListItem* object, const auto& item) {
        return [object initWithListItemInternal:item];
    });
}

- (BOOL)hasNextPage
{
    return self.listPaginatorInternal->hasNextPage();
}

- (BOOL)hasPreviousPage
{
    return self.listPaginatorInternal->hasPreviousPage();
}

- (void)requestNextPageWithCompletion:(ZELListPaginatorCompletion)completion
{
    platform::answerValue(self.listPaginatorInternal->requestNextPage(), completion, true, platform::ListPageValue());
}

- (void)requestPreviousPageWithCompletion:(ZELListPaginatorCompletion)completion
{
    platform::answerValue(self.listPaginatorInternal->requestPreviousPage(), completion, true,
                          platform::ListPageValue());
}

- (NSString*)description
{
    return pageDescription(self, [self hasNextPage], [self hasPreviousPage], [self getItems]);
}

@end

@implementation ZELMapPaginator

@synthesize mapPaginatorInternal = _mapPaginatorInternal;

- (instancetype)initWithMapPaginatorInternal:(std::shared_ptr<lumo::ITSMap::Paginator>)paginator
{
    if (!paginator)
    {
        [self release];
        return nil;
    }
    if ((self = [super init]))
        _mapPaginatorInternal = std::move(paginator);
    return self;
}

- (void)dealloc
{
    _mapPaginatorInternal.reset();
    [super dealloc];
}

- (NSMutableArray*)getItems
{
    return itemObjects<ZELMapItem>(self.mapPaginatorInternal->getItems(), [](ZELMapItem* object, const auto& item) {
        return [object initWithMapItemInternal:item];
    });
}

- (BOOL)hasNextPage
{
    return self.mapPaginatorInternal->hasNextPage();
}

- (BOOL)hasPreviousPage
{
    return self.mapPaginatorInternal->hasPreviousPage();
}

- (void)requestNextPageWithCompletion:(ZELMapPaginatorCompletion)completion
{
    platform::answerValue(self.mapPaginatorInternal->requestNextPage(), completion, true, platform::MapPageValue());
}

- (void)requestPreviousPageWithCompletion:(ZELMapPaginatorCompletion)completion
{
    platform::answerValue(self.mapPaginatorInternal->requestPreviousPage(), completion, true,
                          platform::MapPageValue());
}

- (NSString*)description
{
    return pageDescription(self, [self hasNextPage], [self hasPreviousPage], [self getItems]);
}

@end
