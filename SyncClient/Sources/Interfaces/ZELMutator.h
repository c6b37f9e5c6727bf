#pragma once

#import <Foundation/Foundation.h>

/// The application's change of an object's data: takes the current data (a mutable deep copy;
/// nil when there is none) and answers the new data, or nil to leave the data as it is. Runs
/// synchronously on a thread of the library's choosing, never on the main queue on the library's
/// account, while the object holds its locks: it must not wait for the object it changes. Raising
/// an exception fails that one change with code 1400; the object goes on with its next operation.
typedef NSMutableDictionary* (^ZELMutator)(NSMutableDictionary* currentData);
