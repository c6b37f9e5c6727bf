#pragma once

#import <Foundation/Foundation.h>

#import "ZELAnchoredObject.h"
#import "ZELMapDelegate.h"
#import "ZELMapItem.h"
#import "ZELMapItemMetadata.h"
#import "ZELMutator.h"
#import "ZELPaginators.h"
#import "ZELQueryOptions.h"
#import "ZELResult.h"

#include "Sync/ITSCollection.h"

#include <cstdint>
#include <functional>
#include <memory>

class ZELMapObserver;

typedef void (^ZELMapItemCompletion)(ZELResult* result, ZELMapItem* item);

/// The application's handle on an open map. Keys are the UTF-8 bytes of the string up to its
/// first NUL; nil acts as the empty key, which the map refuses. Every completion runs once, on the
/// main queue, never inside the call; a nil completion is allowed and never called. Ttls keep
/// their 32 bits: 4294967295 reaches the core as -1. Any thread.
@interface ZELMap : ZELAnchoredObject
{
    std::shared_ptr<lumo::ITSMap> _mapInternal;
    std::shared_ptr<ZELMapObserver> _observer;
}

@property (nonatomic) std::shared_ptr<lumo::ITSMap> mapInternal;
/// The bridge that brings the map's events to the open call's delegate; owned here only.
@property (nonatomic) std::shared_ptr<ZELMapObserver> observer;

/// The completion of an item operation: the item on success, nil on failure.
+ (std::function<void(lumo::ITSMap::ItemResult)>)fulfillForMapItemCallbackWithCompletion:
    (ZELMapItemCompletion)completion;
/// The completion of a query or a page request: the page on success, nil on failure.
+ (std::function<void(lumo::ITSMap::PaginatorResult)>)fulfillForPaginatorCallbackWithCompletion:
    (ZELMapPaginatorCompletion)completion;

/// nil for an empty pointer.
- (instancetype)initWithMapInternal:(std::shared_ptr<lumo::ITSMap>)map;

- (NSString*)sid;
/// "" when there is none.
- (NSString*)uniqueName;
/// "" when there is none.
- (NSString*)purpose;
/// Seconds since the Unix epoch.
- (double)getExpirationTimestamp;

- (void)setTtl:(std::uint32_t)ttl completion:(void (^)(ZELResult* result))completion;
- (void)setTtl:(std::uint32_t)ttl forItemWithKey:(NSString*)key completion:(void (^)(ZELResult* result))completion;
- (void)getItemWithKey:(NSString*)key completion:(ZELMapItemCompletion)completion;
/// Creates the item or updates it.
- (void)setItemWithKey:(NSString*)key
                  data:(NSDictionary*)data
              metadata:(ZELMapItemMetadata*)metadata
            completion:(ZELMapItemCompletion)completion;
- (void)mutateItemWithKey:(NSString*)key
                  mutator:(ZELMutator)mutator
                 metadata:(ZELMapItemMetadata*)metadata
               completion:(ZELMapItemCompletion)completion;
- (void)removeItemWithKey:(NSString*)key completion:(void (^)(ZELResult* result))completion;
- (void)removeMapWithCompletion:(void (^)(ZELResult* result))completion;
/// nil options complete with code 1400 "No options specified".
- (void)queryItemsWithOptions:(ZELMapQueryOptions*)options completion:(ZELMapPaginatorCompletion)completion;

@end
