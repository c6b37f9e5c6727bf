#import "ZELAnchoredObject.h"

#import "ObjectAnchor.h"

@implementation ZELAnchoredObject

- (instancetype)initAnchored:(BOOL)present
{
    if (!present)
    {
        [self release];
        return nil;
    }
    if ((self = [super init]))
        _anchor = std::make_shared<lumo::platform::ObjectAnchor>(self);
    return self;
}

- (oneway void)release
{
    lumo::platform::AnchoredRelease scope(_anchor.get(), self);
    [super release];
}

- (void)dealloc
{
    _anchor.reset();
    [super dealloc];
}

- (std::shared_ptr<lumo::platform::ObjectAnchor>)anchor
{
    return _anchor;
}

@end
