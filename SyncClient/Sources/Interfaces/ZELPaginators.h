#pragma once

#import <Foundation/Foundation.h>

#import "ZELListItem.h"
#import "ZELMapItem.h"
#import "ZELResult.h"

#include "Sync/ITSCollection.h"

#include <memory>

@class ZELListPaginator;
@class ZELMapPaginator;

/// The completion of a query or a page request: the page on success, nil on failure.
typedef void (^ZELListPaginatorCompletion)(ZELResult* result, ZELListPaginator* paginator);
typedef void (^ZELMapPaginatorCompletion)(ZELResult* result, ZELMapPaginator* paginator);

/// One page of a list's items. Never changes: another page is another paginator. Every completion
/// runs once, on the main queue, never inside the call; a nil completion is allowed and never
/// called. Any thread.
@interface ZELListPaginator : NSObject
{
    std::shared_ptr<lumo::ITSList::Paginator> _listPaginatorInternal;
}

@property (nonatomic) std::shared_ptr<lumo::ITSList::Paginator> listPaginatorInternal;

/// nil for an empty pointer.
- (instancetype)initWithListPaginatorInternal:(std::shared_ptr<lumo::ITSList::Paginator>)paginator;

/// The page's items in the core's order, as new objects on every call.
- (NSMutableArray*)getItems;
- (BOOL)hasNextPage;
- (BOOL)hasPreviousPage;
/// Past the last page: code 1402.
- (void)requestNextPageWithCompletion:(ZELListPaginatorCompletion)completion;
/// Before the first page: code 1402.
- (void)requestPreviousPageWithCompletion:(ZELListPaginatorCompletion)completion;

@end

/// One page of a map's items; as `ZELListPaginator`.
@interface ZELMapPaginator : NSObject
{
    std::shared_ptr<lumo::ITSMap::Paginator> _mapPaginatorInternal;
}

@property (nonatomic) std::shared_ptr<lumo::ITSMap::Paginator> mapPaginatorInternal;

/// nil for an empty pointer.
- (instancetype)initWithMapPaginatorInternal:(std::shared_ptr<lumo::ITSMap::Paginator>)paginator;

- (NSMutableArray*)getItems;
- (BOOL)hasNextPage;
- (BOOL)hasPreviousPage;
- (void)requestNextPageWithCompletion:(ZELMapPaginatorCompletion)completion;
- (void)requestPreviousPageWithCompletion:(ZELMapPaginatorCompletion)completion;

@end
