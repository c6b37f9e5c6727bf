#pragma once

// What the client tests share: the bundled certificate file, a delegate that records what it
// hears, and the outcome of a creation.

#import "OrvaloSyncClient+Testing.h"
#import "Retained.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace clienttest {

/// Makes clients of this process look in a bundle folder of its own (the test program does so
/// before any test runs), and removes that folder.
void useOwnBundle();
void removeOwnBundle();
/// Writes `pem` as the framework's root certificate file inside the bundle that clients of this
/// process look in (a folder of its own).
void writeRootCertificates(const std::string& pem);
/// Removes the framework folder from that bundle.
void removeFramework();
/// Removes the root certificate file, keeping the framework folder.
void removeRootCertificates();

/// Runs the main queue until `done` or a generous limit; answers `done()`.
bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
/// Polls a condition that no main-queue block announces, running the main queue meanwhile; a
/// generous limit. Answers `done()`.
bool eventually(const std::function<bool()>& done);
/// Runs the main queue until the background queue and the main queue are both idle.
void settle();

/// The answer a creation's completion gave.
struct Creation
{
    Creation();
    ~Creation();
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;

    int calls = 0;
    lumo::platform::Retained<ZELResult*> result;
    lumo::platform::Retained<OrvaloSyncClient*> client;
    /// Records into this object, which must outlive every call.
    void (^completion)(ZELResult*, OrvaloSyncClient*);

    /// The error's code and message, or 0 and "" for success.
    std::pair<long, std::string> error() const;
};

/// The answer of a token update.
struct TokenUpdate
{
    TokenUpdate();
    ~TokenUpdate();
    TokenUpdate(const TokenUpdate&) = delete;
    TokenUpdate& operator=(const TokenUpdate&) = delete;

    int calls = 0;
    lumo::platform::Retained<ZELResult*> result;
    void (^completion)(ZELResult*);

    std::string message() const;
};

}  // namespace clienttest

/// Records every delegate message.
@interface RecordingDelegate : NSObject <OrvaloSyncClientDelegate>
{
    NSMutableArray* _states;
    int _expired;
    int _willExpire;
    int _errors;
}
@property (nonatomic, readonly) NSArray* states;
@property (nonatomic, readonly) int expired;
@property (nonatomic, readonly) int willExpire;
@property (nonatomic, readonly) int errors;
- (NSInteger)lastState;
@end

/// A client that reaches no address off this machine: its realtime connection goes to the URL a
/// test set (nil: a closed local port), every other service to a closed local port.
@interface GatewayClient : OrvaloSyncClient
+ (void)setGatewayURL:(NSString*)url;
/// Settings that clients made from now on get besides the addresses (nil: none), e.g.
/// "LUMOSyncMaxRetryPeriod".
+ (void)setExtraConfiguration:(NSDictionary*)extra;
@end
