#pragma once

#import <Foundation/Foundation.h>

#include <cstdint>
#include <memory>
#include <string>

namespace lumo {
template <typename K>
struct TSQueryOptions;
}

typedef NS_ENUM(NSInteger, ZELQueryOrder) {
    ZELQueryOrderAscending = 0,
    ZELQueryOrderDescending = 1,
};

/// An item query of a list: no start, ascending, 50 items a page, each page sorted in the query's
/// order until a page sort is set. Setters write in place and answer the receiver.
@interface ZELListQueryOptions : NSObject
{
    std::shared_ptr<lumo::TSQueryOptions<std::int64_t>> _optionsInternal;
}

@property (nonatomic) std::shared_ptr<lumo::TSQueryOptions<std::int64_t>> optionsInternal;

- (instancetype)withStartPosition:(std::int64_t)index;
- (instancetype)withQueryOrder:(ZELQueryOrder)order;
/// 0 is ignored.
- (instancetype)withPageSize:(NSUInteger)pageSize;
- (instancetype)withPageSort:(ZELQueryOrder)pageSort;

/// 0 when none was set.
- (std::int64_t)startPosition;
- (ZELQueryOrder)queryOrder;
- (NSUInteger)pageSize;
- (ZELQueryOrder)pageSort;

@end

/// As `ZELListQueryOptions`, for a map: the start is a key.
@interface ZELMapQueryOptions : NSObject
{
    std::shared_ptr<lumo::TSQueryOptions<std::string>> _optionsInternal;
}

@property (nonatomic) std::shared_ptr<lumo::TSQueryOptions<std::string>> optionsInternal;

/// The key's UTF-8 bytes up to the first NUL; nil and "" both mean the query has no start.
- (instancetype)withStartPosition:(NSString*)key;
- (instancetype)withQueryOrder:(ZELQueryOrder)order;
/// 0 is ignored.
- (instancetype)withPageSize:(NSUInteger)pageSize;
- (instancetype)withPageSort:(ZELQueryOrder)pageSort;

/// "" when none was set.
- (NSString*)startPosition;
- (ZELQueryOrder)queryOrder;
- (NSUInteger)pageSize;
- (ZELQueryOrder)pageSort;

@end
