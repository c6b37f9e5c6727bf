#pragma once

namespace lumo {

/// Lazily made process-wide instance: `class X : public TSingleton<X>` and then `X::instance()`.
///
/// The instance is a function-local static, default-constructed on first use (safe when several
/// threads get there first at once) and destroyed at process exit.
template <typename T>
class TSingleton
{
public:
    static T& instance()
    {
        static T theInstance;
        return theInstance;
    }
};

}  // namespace lumo
