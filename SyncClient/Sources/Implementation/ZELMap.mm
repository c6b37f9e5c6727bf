#import "ZELMap.h"

#import "CollectionValues.h"
#import "FoundationStrings.h"
#import "OperationAnswer.h"
#import "ZELHelpers.h"
#import "ZELMutatorInternal.h"
#import "ZELObservers.h"

#include "TSOpenOptions.h"

namespace platform = lumo::platform;

@implementation ZELMap

@synthesize mapInternal = _mapInternal;
@synthesize observer = _observer;

+ (std::function<void(lumo::ITSMap::ItemResult)>)fulfillForMapItemCallbackWithCompletion:
    (ZELMapItemCompletion)completion
{
    return platform::valueCallback<lumo::ITSMap::ItemResult>(completion, true, platform::MapItemValue());
}

+ (std::function<void(lumo::ITSMap::PaginatorResult)>)fulfillForPaginatorCallbackWithCompletion:
    (ZELMapPaginatorCompletion)completion
{
    return platform::valueCallback<lumo::ITSMap::PaginatorResult>(completion, true, platform::MapPageValue());
}

- (instancetype)initWithMapInternal:(std::shared_ptr<lumo::ITSMap>)map
{
    if ((self = [self initAnchored:map != nullptr]))
        _mapInternal = std::move(map);
    return self;
}

- (void)dealloc
{
    // The bridge first, so that it is gone before the core object it observes.
    _observer.reset();
    _mapInternal.reset();
    [super dealloc];
}

- (NSString*)sid
{
    return platform::stringFromBytes(self.mapInternal->getSid());
}

- (NSString*)uniqueName
{
    return platform::stringFromBytes(self.mapInternal->getUniqueName());
}

- (NSString*)purpose
{
    return platform::stringFromBytes(self.mapInternal->getPurpose());
}

- (double)getExpirationTimestamp
{
    return static_cast<double>(self.mapInternal->getExpirationDate());
}

- (void)setTtl:(std::uint32_t)ttl completion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.mapInternal->setTtl(platform::ttlBits(ttl)), completion);
}

- (void)setTtl:(std::uint32_t)ttl forItemWithKey:(NSString*)key completion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.mapInternal->setItemTtl(platform::keyFromString(key), platform::ttlBits(ttl)),
                           completion);
}

- (void)getItemWithKey:(NSString*)key completion:(ZELMapItemCompletion)completion
{
    platform::answerValue(self.mapInternal->getItem(platform::keyFromString(key)), completion, true,
                          platform::MapItemValue());
}

- (void)setItemWithKey:(NSString*)key
                  data:(NSDictionary*)data
              metadata:(ZELMapItemMetadata*)metadata
            completion:(ZELMapItemCompletion)completion
{
    platform::answerValue(self.mapInternal->setItem(platform::keyFromString(key),
                                                    [ZELHelpers internalJsonObjectFromLocalData:data],
                                                    platform::metadataOf(metadata)),
                          completion, true, platform::MapItemValue());
}

- (void)mutateItemWithKey:(NSString*)key
                  mutator:(ZELMutator)mutator
                 metadata:(ZELMapItemMetadata*)metadata
               completion:(ZELMapItemCompletion)completion
{
    platform::answerValue(self.mapInternal->mutateItem(platform::keyFromString(key),
                                                       std::make_shared<ZELMutatorInternal>(mutator),
                                                       platform::metadataOf(metadata)),
                          completion, true, platform::MapItemValue());
}

- (void)removeItemWithKey:(NSString*)key completion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.mapInternal->removeItem(platform::keyFromString(key)), completion);
}

- (void)removeMapWithCompletion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.mapInternal->removeMap(), completion);
}

- (void)queryItemsWithOptions:(ZELMapQueryOptions*)options completion:(ZELMapPaginatorCompletion)completion
{
    if (!options)
        return platform::answerMissingOptions(completion);
    platform::answerValue(self.mapInternal->queryItems(*options.optionsInternal), completion, true,
                          platform::MapPageValue());
}

@end
