#pragma once

#import <Foundation/Foundation.h>

#import "ZELAnchoredObject.h"
#import "ZELListDelegate.h"
#import "ZELListItem.h"
#import "ZELListItemMetadata.h"
#import "ZELMutator.h"
#import "ZELPaginators.h"
#import "ZELQueryOptions.h"
#import "ZELResult.h"

#include "Sync/ITSCollection.h"

#include <cstdint>
#include <functional>
#include <memory>

class ZELListObserver;

typedef void (^ZELListItemCompletion)(ZELResult* result, ZELListItem* item);

/// The application's handle on an open list. Every completion runs once, on the main queue, never
/// inside the call; a nil completion is allowed and never called. Ttls keep their 32 bits:
/// 4294967295 reaches the core as -1. Any thread.
@interface ZELList : ZELAnchoredObject
{
    std::shared_ptr<lumo::ITSList> _listInternal;
    std::shared_ptr<ZELListObserver> _observer;
}

@property (nonatomic) std::shared_ptr<lumo::ITSList> listInternal;
/// The bridge that brings the list's events to the open call's delegate; owned here only.
@property (nonatomic) std::shared_ptr<ZELListObserver> observer;

/// The completion of an item operation: the item on success, nil on failure; a success without
/// an item answers the unspecified error (1400).
+ (std::function<void(lumo::ITSList::ItemResult)>)fulfillForListItemCallbackWithCompletion:
    (ZELListItemCompletion)completion;
/// The completion of a query or a page request: the page on success, nil on failure.
+ (std::function<void(lumo::ITSList::PaginatorResult)>)fulfillForPaginatorCallbackWithCompletion:
    (ZELListPaginatorCompletion)completion;

/// nil for an empty pointer.
- (instancetype)initWithListInternal:(std::shared_ptr<lumo::ITSList>)list;

- (NSString*)sid;
/// "" when there is none.
- (NSString*)uniqueName;
/// "" when there is none.
- (NSString*)purpose;
/// Seconds since the Unix epoch.
- (double)getExpirationTimestamp;

- (void)setTtl:(std::uint32_t)ttl completion:(void (^)(ZELResult* result))completion;
- (void)setTtl:(std::uint32_t)ttl
    forItemAtIndex:(std::int64_t)index
        completion:(void (^)(ZELResult* result))completion;
/// Answers the new item on success, nil on failure. A success may also come with a nil item: the
/// add is stored, but its answer could not be read and named no index. The delegate hears the item
/// added when the service reports it; do not add it again.
- (void)addItemWithData:(NSDictionary*)data
               metadata:(ZELListItemMetadata*)metadata
             completion:(ZELListItemCompletion)completion;
- (void)getItemAtIndex:(std::int64_t)index completion:(ZELListItemCompletion)completion;
- (void)setItemAtIndex:(std::int64_t)index
                  data:(NSDictionary*)data
              metadata:(ZELListItemMetadata*)metadata
            completion:(ZELListItemCompletion)completion;
- (void)mutateItemAtIndex:(std::int64_t)index
                  mutator:(ZELMutator)mutator
                 metadata:(ZELListItemMetadata*)metadata
               completion:(ZELListItemCompletion)completion;
- (void)removeItemAtIndex:(std::int64_t)index completion:(void (^)(ZELResult* result))completion;
- (void)removeListWithCompletion:(void (^)(ZELResult* result))completion;
/// nil options complete with code 1400 "No options specified".
- (void)queryItemsWithOptions:(ZELListQueryOptions*)options completion:(ZELListPaginatorCompletion)completion;

@end
