#pragma once

#import "ZELDocument.h"
#import "ZELList.h"
#import "ZELMap.h"
#import "ZELOpenOptions.h"
#import "ZELResult.h"
#import "ZELStream.h"

#include "Sync/ITSClient.h"

#include <memory>

namespace lumo::platform {

/// The client's open methods: each checks its arguments (a nil completion opens nothing; nil
/// options and an empty sync client are answered with an error), makes the bridge for `delegate`,
/// asks the sync client and, once it answers, makes the wrapper, binds the two and answers the
/// completion once on the main queue. Any thread.
void openDocument(std::shared_ptr<lumo::ITSClient> syncClient, ZELOpenOptions* options, id delegate,
                  void (^completion)(ZELResult*, ZELDocument*));
void openList(std::shared_ptr<lumo::ITSClient> syncClient, ZELOpenOptions* options, id delegate,
              void (^completion)(ZELResult*, ZELList*));
void openMap(std::shared_ptr<lumo::ITSClient> syncClient, ZELOpenOptions* options, id delegate,
             void (^completion)(ZELResult*, ZELMap*));
void openStream(std::shared_ptr<lumo::ITSClient> syncClient, ZELOpenOptions* options, id delegate,
                void (^completion)(ZELResult*, ZELStream*));

}  // namespace lumo::platform
