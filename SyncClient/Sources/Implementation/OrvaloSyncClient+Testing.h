#pragma once

// What tests and the library's own wiring reach beyond the public interface: the timing record
// handed to the core, the core components, and the handlers of the life-cycle notifications.

#import "OrvaloSyncClient.h"

#include "Common/Timings.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"

#include <memory>

namespace lumo {
class ITSClient;
class ITSJsonParser;
class ThreadedExecutor;
namespace notify {
class INotificationClient;
}
namespace pellwire {
class IClient;
}
}  // namespace lumo

@interface OrvaloSyncClient ()

/// As the public initialiser, with the waits that the core components are built with.
- (instancetype)initWithToken:(NSString*)token
                   properties:(OrvaloSyncClientProperties*)properties
                     delegate:(id<OrvaloSyncClientDelegate>)delegate
                      timings:(const lumo::Timings&)timings
                   completion:(void (^)(ZELResult* result, OrvaloSyncClient* client))completion;

/// Where initialisers look for the framework folder with the root certificates: `bundle` in place
/// of the application's main bundle (nil: the main bundle again), so that processes of one test
/// program each have their own. Any thread.
+ (void)useBundleForTesting:(NSBundle*)bundle;

/// A client without components, as a plain `init` makes it: every call takes its path for a
/// missing component, and its set-up cannot be started.
- (instancetype)initWithoutComponents;

- (std::shared_ptr<lumo::ITSClient>)syncClient;
- (std::shared_ptr<lumo::pellwire::IClient>)pellwire;
- (std::shared_ptr<lumo::notify::INotificationClient>)notificationClient;
- (std::shared_ptr<lumo::ThreadedExecutor>)threadExecutor;
- (std::shared_ptr<lumo::ITSJsonParser>)jsonParser;
/// Whether the certificates, the observers and the pool are held.
- (BOOL)holdsAnyComponent;

- (lumo::ClientMetadata)clientMetadataWithProperties:(OrvaloSyncClientProperties*)properties;
- (void)setupAppLifecycleListenersWithProperties:(OrvaloSyncClientProperties*)properties;
- (void)teardownAppLifecycleListeners;
- (void)applicationWillTerminate:(NSNotification*)notification;
- (void)applicationWillEnterForeground:(NSNotification*)notification;
- (void)reachabilityChanged:(NSNotification*)notification;

@end
