/*
 * Wraps std::optional so that value() throws std::runtime_error when empty, while the dereference
 * and arrow operators stop the process through LUMO_CHECK. Moving leaves the source empty. All
 * four assignments reset the held value before they emplace the new one, so assignment builds a
 * fresh T instead of assigning into the old one. Equality and stream output are free functions
 * built on has_value and operator*.
 */
#pragma once

#include <optional>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "Common/Check.h"

namespace lumo {

/// An optional value whose `value()` throws std::runtime_error "bad optional access" when empty.
/// `operator*` on an empty optional is a programming error (LUMO_CHECK stops the process). A moved-from optional is
/// empty. Written to a stream (and so to a log line) as its value, or "[nullopt]" when empty.
template <typename T>
class optional
{
public:
    optional() noexcept = default;
    optional(const T& value) : _value(value) {}
    optional(T&& value) : _value(std::move(value)) {}
    optional(const optional& other) = default;

    optional(optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : _value(std::move(other._value))
    {
        // std::optional's own move leaves the source holding a moved-from value; resetting it
        // makes the source report empty.
        other._value.reset();
    }

    ~optional() = default;

    optional& operator=(const T& value)
    {
        _value.reset();
        _value.emplace(value);
        return *this;
    }

    optional& operator=(T&& value)
    {
        _value.reset();
        _value.emplace(std::move(value));
        return *this;
    }

    optional& operator=(const optional& other)
    {
        // Without this check, self-assignment would reset the only copy of the value before
        // copying it.
        if (this != &other) {
            _value.reset();
            if (other._value) {
                _value.emplace(*other._value);
            }
        }
        return *this;
    }

    optional& operator=(optional&& other)
    {
        if (this != &other) {
            _value.reset();
            if (other._value) {
                _value.emplace(std::move(*other._value));
                // The source is emptied here too, matching the move constructor.
                other._value.reset();
            }
        }
        return *this;
    }

    bool has_value() const noexcept { return _value.has_value(); }
    explicit operator bool() const noexcept { return _value.has_value(); }

    T& value()
    {
        if (!_value) {
            throw std::runtime_error("bad optional access");
        }
        return *_value;
    }

    const T& value() const
    {
        if (!_value) {
            throw std::runtime_error("bad optional access");
        }
        return *_value;
    }

    T& operator*()
    {
        LUMO_CHECK(_value.has_value());
        return *_value;
    }

    const T& operator*() const
    {
        LUMO_CHECK(_value.has_value());
        return *_value;
    }

    T* operator->()
    {
        LUMO_CHECK(_value.has_value());
        return &*_value;
    }

    const T* operator->() const
    {
        LUMO_CHECK(_value.has_value());
        return &*_value;
    }

    template <typename U>
    T value_or(U&& fallback) const
    {
        // The fallback is converted to T only when empty; otherwise the held value is copied out.
        return _value ? *_value : static_cast<T>(std::forward<U>(fallback));
    }

    void reset() noexcept { _value.reset(); }

private:
    std::optional<T> _value;
};

template <typename T>
bool operator==(const optional<T>& a, const optional<T>& b)
{
    // Two empty optionals compare equal; *a and *b are read only when both hold values, so
    // LUMO_CHECK never fires here.
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
}

template <typename T>
bool operator!=(const optional<T>& a, const optional<T>& b)
{
    return !(a == b);
}

template <typename T>
std::ostream& operator<<(std::ostream& out, const optional<T>& value)
{
    if (value.has_value()) {
        return out << *value;
    }
    return out << "[nullopt]";
}

}  // namespace lumo
