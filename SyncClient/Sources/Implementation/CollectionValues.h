#pragma once

// The values that list, map and paginator operations answer with, made from the core's results.

#import "ZELListItem.h"
#import "ZELMapItem.h"
#import "ZELPaginators.h"

#include "Sync/ITSCollection.h"

namespace lumo::platform {

// Each makes a new autoreleased wrapper over the result's value: nil for an empty value.

struct ListItemValue
{
    id operator()(const lumo::ITSList::ItemResult& outcome) const
    {
        return [[[ZELListItem alloc] initWithListItemInternal:outcome.value] autorelease];
    }
};

struct MapItemValue
{
    id operator()(const lumo::ITSMap::ItemResult& outcome) const
    {
        return [[[ZELMapItem alloc] initWithMapItemInternal:outcome.value] autorelease];
    }
};

struct ListPageValue
{
    id operator()(const lumo::ITSList::PaginatorResult& outcome) const
    {
        return [[[ZELListPaginator alloc] initWithListPaginatorInternal:outcome.value] autorelease];
    }
};

struct MapPageValue
{
    id operator()(const lumo::ITSMap::PaginatorResult& outcome) const
    {
        return [[[ZELMapPaginator alloc] initWithMapPaginatorInternal:outcome.value] autorelease];
    }
};

}  // namespace lumo::platform
