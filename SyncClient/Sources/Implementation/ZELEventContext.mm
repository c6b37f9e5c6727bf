#import "ZELEventContext.h"

#include "Sync/TSListenable.h"

@implementation ZELEventContext

@synthesize contextInternal = _contextInternal;

- (instancetype)initWithEventContextInternal:(lumo::TSEventContext)context
{
    if ((self = [super init]))
        _contextInternal = std::make_shared<lumo::TSEventContext>(context);
    return self;
}

- (BOOL)isLocal
{
    // A plain `init` leaves no record: nothing reported it as local.
    return _contextInternal && _contextInternal->isLocal ? YES : NO;
}

@end
