#import "ZELConstants.h"

NSString* const ZELErrorDomain = @"morvel.sdk.domain.error";
NSString* const ZELErrorMsgKey = @"kZELErrorMsgKey";
NSString* const ZELErrorStatus = @"kZELErrorStatus";
const std::int64_t ZELErrorGeneric = 1000;
const std::int64_t ZELDurationInfinity = 0;
NSString* const kZELReachabilityChangedNotification = @"kZELNetworkReachabilityChangedNotification";

const double OrvaloSyncClientVersionNumber = ORVALO_SYNC_CLIENT_VERSION_NUMBER;
const unsigned char OrvaloSyncClientVersionString[] = ORVALO_SYNC_CLIENT_VERSION_STRING;
