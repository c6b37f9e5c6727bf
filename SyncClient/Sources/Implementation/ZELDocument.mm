#import "ZELDocument.h"

#import "FoundationStrings.h"
#import "OperationAnswer.h"
#import "ZELHelpers.h"
#import "ZELMutatorInternal.h"
#import "ZELObservers.h"

namespace platform = lumo::platform;

namespace {

using DataResult = lumo::ITSDocument::DataResult;

/// The data a document operation answers with.
struct DataValue
{
    id operator()(const DataResult& outcome) const { return [ZELHelpers localDataFromInternal:outcome.value]; }
};

}  // namespace

@implementation ZELDocument

@synthesize documentInternal = _documentInternal;
@synthesize observer = _observer;

+ (std::function<void(DataResult)>)fulfillForDataCallbackWithCompletion:(ZELDocumentDataCompletion)completion
{
    return platform::valueCallback<DataResult>(completion, false, DataValue());
}

- (instancetype)initWithDocumentInternal:(std::shared_ptr<lumo::ITSDocument>)document
{
    if ((self = [self initAnchored:document != nullptr]))
        _documentInternal = std::move(document);
    return self;
}

- (void)dealloc
{
    // The bridge first, so that it is gone before the core object it observes.
    _observer.reset();
    _documentInternal.reset();
    [super dealloc];
}

- (NSString*)sid
{
    return platform::stringFromBytes(self.documentInternal->getSid());
}

- (NSString*)uniqueName
{
    return platform::stringFromBytes(self.documentInternal->getUniqueName());
}

- (NSDictionary*)getData
{
    return [ZELHelpers localDataFromInternal:self.documentInternal->getData()];
}

- (void)setData:(NSDictionary*)data
       metadata:(ZELDocumentMetadata*)metadata
     completion:(ZELDocumentDataCompletion)completion
{
    platform::answerValue(self.documentInternal->setData([ZELHelpers internalJsonObjectFromLocalData:data],
                                                         platform::metadataOf(metadata)),
                          completion, false, DataValue());
}

- (void)mutateDataWith:(ZELMutator)mutator
              metadata:(ZELDocumentMetadata*)metadata
            completion:(ZELDocumentDataCompletion)completion
{
    platform::answerValue(self.documentInternal->mutateData(std::make_shared<ZELMutatorInternal>(mutator),
                                                            platform::metadataOf(metadata)),
                          completion, false, DataValue());
}

- (void)setTtl:(std::uint32_t)ttl completion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.documentInternal->setTtl(platform::ttlBits(ttl)), completion);
}

- (void)removeDocumentWithCompletion:(void (^)(ZELResult* result))completion
{
    platform::answerResult(self.documentInternal->removeDocument(), completion);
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
