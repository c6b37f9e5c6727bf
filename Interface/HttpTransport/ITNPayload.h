#pragma once

#include <cstddef>
#include <utility>

namespace lumo {

/// A run of bytes: a request or response body, or a payload cut out of a received frame.
/// Always held by `std::shared_ptr` and shared, never copied; readers never change it.
class ITNPayload
{
public:
    virtual ~ITNPayload() = default;

    virtual const char* begin() const = 0;
    virtual std::size_t size() const = 0;
};

/// A payload that owns its bytes in a `std::string` or a `std::vector<char>`.
template <typename T>
class TNPayloadHelper : public ITNPayload
{
public:
    explicit TNPayloadHelper(const T& data) : m_data(data) {}
    explicit TNPayloadHelper(T&& data) : m_data(std::move(data)) {}

    const char* begin() const override { return m_data.data(); }
    std::size_t size() const override { return m_data.size(); }

    /// The owner of the bytes; the response-body sink appends through it.
    T& data() { return m_data; }
    const T& data() const { return m_data; }

private:
    T m_data;
};

}  // namespace lumo
