#pragma once

#import <Foundation/Foundation.h>

#import "ZELAnchoredObject.h"
#import "ZELDocumentDelegate.h"
#import "ZELDocumentMetadata.h"
#import "ZELMutator.h"
#import "ZELResult.h"

#include "Sync/ITSDocument.h"

#include <cstdint>
#include <functional>
#include <memory>

class ZELDocumentObserver;

typedef void (^ZELDocumentDataCompletion)(ZELResult* result, NSDictionary* data);

/// The application's handle on an open document. Every completion runs once, on the main queue,
/// never inside the call; a nil completion is allowed and never called. Any thread.
@interface ZELDocument : ZELAnchoredObject
{
    std::shared_ptr<lumo::ITSDocument> _documentInternal;
    std::shared_ptr<ZELDocumentObserver> _observer;
}

@property (nonatomic) std::shared_ptr<lumo::ITSDocument> documentInternal;
/// The bridge that brings the document's events to the open call's delegate; owned here only.
@property (nonatomic) std::shared_ptr<ZELDocumentObserver> observer;

/// The completion of a data operation: the document's data on success, nil on failure.
+ (std::function<void(lumo::ITSDocument::DataResult)>)fulfillForDataCallbackWithCompletion:
    (ZELDocumentDataCompletion)completion;

/// nil for an empty pointer.
- (instancetype)initWithDocumentInternal:(std::shared_ptr<lumo::ITSDocument>)document;

- (NSString*)sid;
/// "" when there is none.
- (NSString*)uniqueName;
/// The current data, read at once.
- (NSDictionary*)getData;
- (void)setData:(NSDictionary*)data
       metadata:(ZELDocumentMetadata*)metadata
     completion:(ZELDocumentDataCompletion)completion;
- (void)mutateDataWith:(ZELMutator)mutator
              metadata:(ZELDocumentMetadata*)metadata
            completion:(ZELDocumentDataCompletion)completion;
/// The ttl keeps its 32 bits: 4294967295 reaches the core as -1.
- (void)setTtl:(std::uint32_t)ttl completion:(void (^)(ZELResult* result))completion;
- (void)removeDocumentWithCompletion:(void (^)(ZELResult* result))completion;
/// Seconds since the Unix epoch.
- (double)getExpirationTimestamp;

@end
