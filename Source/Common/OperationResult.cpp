/*
 * Holds the text names of the five shared error codes.
 */
#include "Common/OperationResult.h"

namespace lumo {

const char* const TSharedError_Names[5] = {"None", "Unknown", "Cancelled", "Timeout", "RetryExceeded"};

}  // namespace lumo
