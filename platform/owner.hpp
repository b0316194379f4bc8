// One owner for every C resource held in a scope: a record freed through a
// pointer to it (tw_buf, tw_conv: Free(&record)) or a handle freed unless it
// is null (FILE *, mcp_json *: Free(handle)). Moving hands the resource on
// and leaves the source empty; copying would free it twice, so there is none.
#pragma once

#include <type_traits>
#include <utility>

namespace tw {

template <typename T, auto Free>
class Owner {
    static constexpr bool is_handle = std::is_pointer_v<T>;

  public:
    // What get() hands out: the handle itself, or the address of the record.
    using pointer = std::conditional_t<is_handle, T, T *>;
    using const_pointer = std::conditional_t<is_handle, T, const T *>;

    Owner() = default;
    explicit Owner(T value) noexcept : value_(value) {}
    Owner(Owner &&other) noexcept : value_(std::exchange(other.value_, T{})) {}
    Owner &operator=(Owner &&other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, T{}));
        return *this;
    }
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
    ~Owner() { drop(); }

    pointer get() noexcept {
        if constexpr (is_handle) return value_;
        else return &value_;
    }
    const_pointer get() const noexcept {
        if constexpr (is_handle) return value_;
        else return &value_;
    }
    pointer operator->() noexcept { return get(); }
    const_pointer operator->() const noexcept { return get(); }
    explicit operator bool() const noexcept
        requires is_handle
    {
        return value_ != nullptr;
    }
    // Frees what is held and holds value instead.
    void reset(T value = T{}) noexcept {
        drop();
        value_ = value;
    }

  private:
    void drop() noexcept {
        if constexpr (is_handle) {
            if (value_) Free(value_);
        } else {
            Free(&value_);
        }
    }

    T value_{};
};

} // namespace tw
