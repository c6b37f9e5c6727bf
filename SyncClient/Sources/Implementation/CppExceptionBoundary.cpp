#include "CppExceptionBoundary.h"

#include <exception>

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

}  // namespace lumo::platform
