#import "ZELDocument.h"

#import "FoundationStrings.h"
#import "OperationAnswer.h"
#import "ZELHelpers.h"
#import "ZELMutatorInternal.h"
#import "ZELObservers.h"

using lumo::platform::OperationAnswer;

namespace {

using DataResult = lumo::ITSDocument::DataResult;

/// The data a document operation answers with.
struct DataValue
{
    id operator()(const DataResult& outcome) const { return [ZELHelpers localDataFromInternal:outcome.value]; }
};

std::shared_ptr<lumo::TSDocumentMetadata> metadataOf(ZELDocumentMetadata* metadata)
{
    return metadata ? metadata.objectMetadataInternal : nullptr;
}

}  // namespace

@implementation ZELDocument

+ (std::function<void(DataResult)>)fulfillForDataCallbackWithCompletion:(ZELDocumentDataCompletion)completion
{
    return lumo::platform::outcomeCallback<DataResult>(std::make_shared<OperationAnswer>(completion, true), false,
                                                       DataValue());
}

- (instancetype)initWithDocumentInternal:(std::shared_ptr<lumo::ITSDocument>)document
{
    if (!document)
    {
        [self release];
        return nil;
    }
    if ((self = [super init]))
    {
        _documentInternal = std::move(document);
        _anchor = std::make_shared<lumo::platform::ObjectAnchor>(self);
    }
    return self;
}

- (oneway void)release
{
    lumo::platform::AnchoredRelease scope(_anchor.get(), self);
    [super release];
}

- (void)dealloc
{
    // The bridge first, so that it is gone before the core object it observes.
    _observer.reset();
    _documentInternal.reset();
    _anchor.reset();
    [super dealloc];
}

- (std::shared_ptr<lumo::platform::ObjectAnchor>)anchor
{
    return _anchor;
}

- (std::shared_ptr<lumo::ITSDocument>)documentInternal
{
    return _documentInternal;
}

- (void)setDocumentInternal:(std::shared_ptr<lumo::ITSDocument>)document
{
    _documentInternal = std::move(document);
}

- (std::shared_ptr<ZELDocumentObserver>)observer
{
    return _observer;
}

- (void)setObserver:(std::shared_ptr<ZELDocumentObserver>)observer
{
    _observer = std::move(observer);
}

- (NSString*)sid
{
    return lumo::platform::stringFromBytes(self.documentInternal->getSid());
}

- (NSString*)uniqueName
{
    return lumo::platform::stringFromBytes(self.documentInternal->getUniqueName());
}

- (NSDictionary*)getData
{
    return [ZELHelpers localDataFromInternal:self.documentInternal->getData()];
}

- (void)setData:(NSDictionary*)data
       metadata:(ZELDocumentMetadata*)metadata
     completion:(ZELDocumentDataCompletion)completion
{
    auto answer = std::make_shared<OperationAnswer>(completion, true);
    auto future = self.documentInternal->setData([ZELHelpers internalJsonObjectFromLocalData:data], metadataOf(metadata));
    lumo::platform::answerWhenSettled(future, answer, false, DataValue());
}

- (void)mutateDataWith:(ZELMutator)mutator
              metadata:(ZELDocumentMetadata*)metadata
            completion:(ZELDocumentDataCompletion)completion
{
    auto answer = std::make_shared<OperationAnswer>(completion, true);
    auto future =
        self.documentInternal->mutateData(std::make_shared<ZELMutatorInternal>(mutator), metadataOf(metadata));
    lumo::platform::answerWhenSettled(future, answer, false, DataValue());
}

- (void)setTtl:(std::uint32_t)ttl completion:(void (^)(ZELResult* result))completion
{
    auto answer = std::make_shared<OperationAnswer>(completion, false);
    lumo::platform::answerWhenSettled(self.documentInternal->setTtl(static_cast<std::int32_t>(ttl)), answer, false,
                                      lumo::platform::NoValue());
}

- (void)removeDocumentWithCompletion:(void (^)(ZELResult* result))completion
{
    auto answer = std::make_shared<OperationAnswer>(completion, false);
    lumo::platform::answerWhenSettled(self.documentInternal->removeDocument(), answer, false,
                                      lumo::platform::NoValue());
}

- (double)getExpirationTimestamp
{
    return static_cast<double>(self.documentInternal->getExpirationDate());
}

- (NSString*)description
{
    return [NSString stringWithFormat:@"<%@: %p, sid: %@, uniqueName: %@, data: %@>", NSStringFromClass([self class]),
                                      self, [self sid], [self uniqueName], [self getData]];
}

@end
