#pragma once

#import <Foundation/Foundation.h>

namespace lumo::platform {

/// One retain of an Objective-C object, as a C++ value: copies retain, destruction releases.
/// Blocks hold objects through this, since copying a block does not retain the objects it
/// captured (there is no ARC here), while it does copy the C++ objects it captured.
template <typename T>
class Retained
{
public:
    explicit Retained(T object = nil)
        : object_(static_cast<T>([object retain]))
    {
    }
    Retained(const Retained& other)
        : object_(static_cast<T>([other.object_ retain]))
    {
    }
    Retained& operator=(const Retained& other)
    {
        T old = object_;
        object_ = static_cast<T>([other.object_ retain]);
        [old release];
        return *this;
    }
    ~Retained() { [object_ release]; }

    T get() const { return object_; }

private:
    T object_;
};

}  // namespace lumo::platform
