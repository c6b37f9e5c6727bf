#pragma once

#import <Foundation/Foundation.h>

@class ZELDocument;
@class ZELError;
@class ZELEventContext;

/// What an application hears of an open document, always on the main queue. Every message is
/// optional. The delegate is not retained: the application keeps it alive for as long as it keeps
/// the document.
@protocol ZELDocumentDelegate <NSObject>
@optional
/// A separate wrapper over the same document as the one the open completion received.
- (void)onDocumentOpened:(ZELDocument*)document;
- (void)onDocumentRemoved:(ZELDocument*)document eventContext:(ZELEventContext*)eventContext;
/// The new data only.
- (void)onDocument:(ZELDocument*)document updated:(NSDictionary*)data eventContext:(ZELEventContext*)eventContext;
- (void)onDocument:(ZELDocument*)document errorOccurred:(ZELError*)error;
@end
