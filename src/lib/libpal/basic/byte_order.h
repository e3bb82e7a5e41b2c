// Loads and stores of values at any alignment, in little-endian, big-endian or the machine's
// own byte order: digests, image headers and protocol frames read and write through these.
#pragma once

#include <bit>
#include <concepts>
#include <cstring>
#include <type_traits>

// The integer with its bytes in reverse order.
template <std::integral T>
constexpr T byte_swap(T v) {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(v);
    if constexpr (sizeof(T) == 1) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(u));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(u));
    } else {
        static_assert(sizeof(T) == 8, "integers of 1, 2, 4 or 8 bytes");
        return static_cast<T>(__builtin_bswap64(u));
    }
}

// A value (an integer, a pointer, a small record) as the machine stores it, read from or
// written to any address.
template <typename T>
inline T load_ne(const void *p) {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T>
inline void store_ne(void *p, T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    memcpy(p, &v, sizeof(T));
}

// Integers stored least significant byte first.
template <std::integral T>
inline T load_le(const void *p) {
    const T v = load_ne<T>(p);
    return std::endian::native == std::endian::little ? v : byte_swap(v);
}
template <std::integral T>
inline void store_le(void *p, T v) {
    store_ne<T>(p, std::endian::native == std::endian::little ? v : byte_swap(v));
}

// Integers stored most significant byte first (network order).
template <std::integral T>
inline T load_be(const void *p) {
    const T v = load_ne<T>(p);
    return std::endian::native == std::endian::big ? v : byte_swap(v);
}
template <std::integral T>
inline void store_be(void *p, T v) {
    store_ne<T>(p, std::endian::native == std::endian::big ? v : byte_swap(v));
}
