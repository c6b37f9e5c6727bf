#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace lumo::platform {

/// Runs `body` and catches any C++ exception it throws, answering its message ("unknown exception"
/// for one that is no std::exception); no value when `body` returned normally.
///
/// Objective-C++ code calls core operations that may throw through this: a `catch` written in a
/// .mm file never catches (its functions get the Objective-C personality routine), so every catch
/// lives in a .cpp file. Any thread.
std::optional<std::string> catchCppException(const std::function<void()>& body);

/// Whether `failure` is a continuation that its pool never ran (`lumo::TaskDropped`): the client's
/// pool was stopped by its shutdown.
bool isDroppedTask(const std::exception_ptr& failure);

}  // namespace lumo::platform
