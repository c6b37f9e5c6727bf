#import "ZELOpenOptions.h"
#import "ZELQueryOptions.h"

#import "FoundationStrings.h"

#include "TSOpenOptions.h"

namespace {

bool isEmpty(NSString* name)
{
    return !name || [name length] == 0;
}

}  // namespace

@implementation ZELOpenOptions

@synthesize optionsInternal = _optionsInternal;

- (instancetype)init
{
    if ((self = [super init]))
        _optionsInternal = std::make_shared<lumo::TSOpenOptions>();
    return self;
}

- (void)dealloc
{
    _optionsInternal.reset();
    [super dealloc];
}

+ (instancetype)optionsWithName:(NSString*)name mode:(std::int32_t)mode
{
    ZELOpenOptions* options = [[[self alloc] init] autorelease];
    if (!isEmpty(name))
        options->_optionsInternal->sidOrUniqueNameValue = lumo::platform::keyFromString(name);
    options->_optionsInternal->openModeValue = mode;
    return options;
}

+ (instancetype)createWithUniqueName:(NSString*)name
{
    return [self optionsWithName:name mode:lumo::ITSOpenOptions::CreateNew];
}

+ (instancetype)withUniqueName:(NSString*)name
{
    return isEmpty(name) ? nil : [self optionsWithName:name mode:lumo::ITSOpenOptions::OpenOrCreate];
}

+ (instancetype)openWithSidOrUniqueName:(NSString*)sidOrUniqueName
{
    return isEmpty(sidOrUniqueName) ? nil
                                    : [self optionsWithName:sidOrUniqueName mode:lumo::ITSOpenOptions::OpenExisting];
}

- (instancetype)synchronizationStrategy:(ZELSynchronizationStrategy)strategy
{
    _optionsInternal->strategyValue = strategy == ZELSynchronizationStrategyPrefetch
                                          ? lumo::ITSOpenOptions::Strategy::Prefetch
                                          : lumo::ITSOpenOptions::Strategy::OnDemand;
    return self;
}

- (instancetype)ttl:(std::uint32_t)ttl
{
    _optionsInternal->ttlValue = static_cast<std::int32_t>(ttl);
    return self;
}

- (NSString*)sidOrUniqueName
{
    return lumo::platform::stringFromBytes(_optionsInternal->sidOrUniqueNameValue);
}

- (ZELSynchronizationStrategy)strategy
{
    return _optionsInternal->strategyValue != lumo::ITSOpenOptions::Strategy::OnDemand
               ? ZELSynchronizationStrategyPrefetch
               : ZELSynchronizationStrategyOnDemand;
}

- (std::uint32_t)ttl
{
    return _optionsInternal->ttlValue == -1 ? 0 : static_cast<std::uint32_t>(_optionsInternal->ttlValue);
}

@end

@implementation ZELListQueryOptions

@synthesize optionsInternal = _optionsInternal;

- (instancetype)init
{
    if ((self = [super init]))
        _optionsInternal = std::make_shared<lumo::TSQueryOptions<std::int64_t>>();
    return self;
}

- (void)dealloc
{
    _optionsInternal.reset();
    [super dealloc];
}

- (instancetype)withStartPosition:(std::int64_t)index
{
    _optionsInternal->setStart(index);
    return self;
}

- (instancetype)withQueryOrder:(ZELQueryOrder)order
{
    _optionsInternal->setOrder(static_cast<std::int32_t>(order));
    return self;
}

- (instancetype)withPageSize:(NSUInteger)pageSize
{
    _optionsInternal->setPageSize(pageSize);
    return self;
}

- (instancetype)withPageSort:(ZELQueryOrder)pageSort
{
    _optionsInternal->setPageSort(static_cast<std::int32_t>(pageSort));
    return self;
}

- (std::int64_t)startPosition
{
    return _optionsInternal->start;
}

- (ZELQueryOrder)queryOrder
{
    return static_cast<ZELQueryOrder>(_optionsInternal->queryOrder());
}

- (NSUInteger)pageSize
{
    return static_cast<NSUInteger>(_optionsInternal->pageSize());
}

- (ZELQueryOrder)pageSort
{
    return static_cast<ZELQueryOrder>(_optionsInternal->pageSort());
}

@end

@implementation ZELMapQueryOptions

@synthesize optionsInternal = _optionsInternal;

- (instancetype)init
{
    if ((self = [super init]))
        _optionsInternal = std::make_shared<lumo::TSQueryOptions<std::string>>();
    return self;
}

- (void)dealloc
{
    _optionsInternal.reset();
    [super dealloc];
}

- (instancetype)withStartPosition:(NSString*)key
{
    _optionsInternal->setStart(lumo::platform::keyFromString(key));
    return self;
}

- (instancetype)withQueryOrder:(ZELQueryOrder)order
{
    _optionsInternal->setOrder(static_cast<std::int32_t>(order));
    return self;
}

- (instancetype)withPageSize:(NSUInteger)pageSize
{
    _optionsInternal->setPageSize(pageSize);
    return self;
}

- (instancetype)withPageSort:(ZELQueryOrder)pageSort
{
    _optionsInternal->setPageSort(static_cast<std::int32_t>(pageSort));
    return self;
}

- (NSString*)startPosition
{
    return lumo::platform::stringFromBytes(_optionsInternal->start);
}

- (ZELQueryOrder)queryOrder
{
    return static_cast<ZELQueryOrder>(_optionsInternal->queryOrder());
}

- (NSUInteger)pageSize
{
    return static_cast<NSUInteger>(_optionsInternal->pageSize());
}

- (ZELQueryOrder)pageSort
{
    return static_cast<ZELQueryOrder>(_optionsInternal->pageSort());
}

@end
