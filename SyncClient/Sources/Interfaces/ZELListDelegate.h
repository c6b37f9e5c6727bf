#pragma once

#import <Foundation/Foundation.h>

#include <cstdint>

@class ZELError;
@class ZELEventContext;
@class ZELList;
@class ZELListItem;

/// What an application hears of an open list, always on the main queue. Every message is
/// optional. The delegate is not retained: the application keeps it alive for as long as it keeps
/// the list.
@protocol ZELListDelegate <NSObject>
@optional
/// A separate wrapper over the same list as the one the open completion received.
- (void)onListOpened:(ZELList*)list;
- (void)onList:(ZELList*)list itemAdded:(ZELListItem*)item eventContext:(ZELEventContext*)eventContext;
- (void)onList:(ZELList*)list itemRemovedWithIndex:(std::int64_t)index eventContext:(ZELEventContext*)eventContext;
/// The item as it is now.
- (void)onList:(ZELList*)list itemUpdated:(ZELListItem*)item eventContext:(ZELEventContext*)eventContext;
- (void)onList:(ZELList*)list collectionRemovedWithEventContext:(ZELEventContext*)eventContext;
- (void)onList:(ZELList*)list errorOccurred:(ZELError*)error;
@end
