#import "ZELList.h"

#import "CollectionValues.h"
#import "FoundationStrings.h"
#import "OperationAnswer.h"
#import "ZELHelpers.h"
#import "ZELMutatorInternal.h"
#import "ZELObservers.h"

#include "TSOpenOptions.h"

namespace platform = lumo::platform;

@implementation ZELList

@synthesize listInternal = _listInternal;
@synthesize observer = _observer;

+ (std::function<void(lumo::ITSList::ItemResult)>)fulfillForListItemCallbackWithCompletion:
    (ZELListItemCompletion)completion
{
    return platform::valueCallback<lumo::ITSList::ItemResult>(completion, true, platform::ListItemValue());
}

+ (std::function<void(lumo::ITSList::PaginatorResult)>)fulfillForPaginatorCallbackWithCompletion:
    (ZELListPaginatorCompletion)completion
{
    return platform::valueCallback<lumo::ITSList::PaginatorResult>(completion, true, platform::ListPageValue());
}

- (instancetype)initWithListInternal:(std::shared_ptr<lumo::ITSList>)list
{
    if ((self = [self initAnchored:list != nullptr]))
        _listInternal = std::move(list);
    return self;
}

- (void)dealloc
{
    // The bridge first, so that it is gone before the core object it observes.
    _observer.reset();
    _listInternal.reset();
    [super dealloc];
}

- (NSString*)sid
{
    return platform::stringFromBytes(self.listInternal->getSid());
}

- (NSString*)uniqueName
{
    return platform::stringFromBytes(self.listInternal->getUniqueName());
}

- (NSString*)purpose
{
    return platform::stringFromBytes(self.listInternal->getPurpose());
}

- (double)getExpirationTimestamp
{
    return static_cast<double>(self.listInternal->getExpirationDate());
}

- (void)setTtl:(std::uint32_t)ttl completion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.listInternal->setTtl(platform::ttlBits(ttl)), completion);
}

- (void)setTtl:(std::uint32_t)ttl
    forItemAtIndex:(std::int64_t)index
        completion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.listInternal->setItemTtl(index, platform::ttlBits(ttl)), completion);
}

- (void)addItemWithData:(NSDictionary*)data
               metadata:(ZELListItemMetadata*)metadata
             completion:(ZELListItemCompletion)completion
{
    // A stored add may succeed without an item (see the header): that is no failure.
    platform::answerValue(
        self.listInternal->addItem([ZELHelpers internalJsonObjectFromLocalData:data], platform::metadataOf(metadata)),
        completion, false, platform::ListItemValue());
}

- (void)getItemAtIndex:(std::int64_t)index completion:(ZELListItemCompletion)completion
{
    platform::answerValue(self.listInternal->getItem(index), completion, true, platform::ListItemValue());
}

- (void)setItemAtIndex:(std::int64_t)index
                  data:(NSDictionary*)data
              metadata:(ZELListItemMetadata*)metadata
            completion:(ZELListItemCompletion)completion
{
    platform::answerValue(self.listInternal->setItem(index, [ZELHelpers internalJsonObjectFromLocalData:data],
                                                     platform::metadataOf(metadata)),
                          completion, true, platform::ListItemValue());
}

- (void)mutateItemAtIndex:(std::int64_t)index
                  mutator:(ZELMutator)mutator
                 metadata:(ZELListItemMetadata*)metadata
               completion:(ZELListItemCompletion)completion
{
    platform::answerValue(self.listInternal->mutateItem(index, std::make_shared<ZELMutatorInternal>(mutator),
                                                        platform::metadataOf(metadata)),
                          completion, true, platform::ListItemValue());
}

- (void)removeItemAtIndex:(std::int64_t)index completion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.listInternal->removeItem(index), completion);
}

- (void)removeListWithCompletion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.listInternal->removeList(), completion);
}

- (void)queryItemsWithOptions:(ZELListQueryOptions*)options completion:(ZELListPaginatorCompletion)completion
{
    if (!options)
        return platform::answerMissingOptions(completion);
    platform::answerValue(self.listInternal->queryItems(*options.optionsInternal), completion, true,
                          platform::ListPageValue());
}

- (NSString*)description
{
    return [NSString stringWithFormat:@"<%@: %p, sid: %@, uniqueName: %@>", NSStringFromClass([self class]), self,
                                      [self sid], [self uniqueName]];
}

@end
