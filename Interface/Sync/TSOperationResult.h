#pragma once

#include <memory>
#include <utility>

#include "Common/ErrorInfo.h"

namespace lumo {

/// The result inside every sync operation future: success with a value and no error, or
/// failure with an error and an empty value.
template <typename T>
struct TSOperationResult
{
    bool success = false;
    TErrorInfo error;
    T value{};

    static TSOperationResult succeeded(T value) { return TSOperationResult{true, {}, std::move(value)}; }
    static TSOperationResult failed(TErrorInfo error) { return TSOperationResult{false, std::move(error), T{}}; }
};

template <>
struct TSOperationResult<void>
{
    bool success = false;
    TErrorInfo error;

    static TSOperationResult succeeded() { return TSOperationResult{true, {}}; }
    static TSOperationResult failed(TErrorInfo error) { return TSOperationResult{false, std::move(error)}; }
};

}  // namespace lumo
