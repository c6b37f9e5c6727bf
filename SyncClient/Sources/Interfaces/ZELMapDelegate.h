#pragma once

#import <Foundation/Foundation.h>

@class ZELError;
@class ZELEventContext;
@class ZELMap;
@class ZELMapItem;

/// What an application hears of an open map, always on the main queue. Every message is optional.
/// The delegate is not retained: the application keeps it alive for as long as it keeps the map.
@protocol ZELMapDelegate <NSObject>
@optional
/// A separate wrapper over the same map as the one the open completion received.
- (void)onMapOpened:(ZELMap*)map;
- (void)onMap:(ZELMap*)map itemAdded:(ZELMapItem*)item eventContext:(ZELEventContext*)eventContext;
/// The item as it is now.
- (void)onMap:(ZELMap*)map itemUpdated:(ZELMapItem*)item eventContext:(ZELEventContext*)eventContext;
- (void)onMap:(ZELMap*)map itemRemovedWithKey:(NSString*)key eventContext:(ZELEventContext*)eventContext;
- (void)onMapCollectionRemoved:(ZELMap*)map eventContext:(ZELEventContext*)eventContext;
- (void)onMap:(ZELMap*)map errorOccurred:(ZELError*)error;
@end
