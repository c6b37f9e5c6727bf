/*
 * Turns C++ exceptions into values: catchCppException answers the thrown message, and
 * isDroppedTask tests an exception pointer for lumo::TaskDropped.
 */
#include "CppExceptionBoundary.h"

#include <exception>

#include "Common/Executor.h"

namespace lumo::platform {

std::optional<std::string> catchCppException(const std::function<void()>& body)
{
    try
    {
        body();
        return std::nullopt;
    }
    catch (const std::exception& error)
    {
        return std::string(error.what());
    }
    catch (...)
    {
        return std::string("unknown exception");
    }
}

bool isDroppedTask(const std::exception_ptr& failure)
{
    if (!failure)
        return false;
    try
    {
        // Rethrowing is how a catch clause gets to test the type the pointer holds; any other type
        // counts as not dropped.
        std::rethrow_exception(failure);
    }
    catch (const lumo::TaskDropped&)
    {
        return true;
    }
    catch (...)
    {
        return false;
    }
}

}  // namespace lumo::platform
