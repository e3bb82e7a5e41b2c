// Loads and stores of record fields in a chosen byte order, whatever the host's.
#pragma once

#include <cstddef>
#include <cstdint>

template <class T>
inline T bsv_load(const uint8_t *p, bool big) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(p[big ? sizeof(T) - 1 - i : i]) << (8 * i));
    return v;
}

template <class T>
inline void bsv_store(uint8_t *p, T v, bool big) {
    for (size_t i = 0; i < sizeof(T); ++i)
        p[big ? sizeof(T) - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}
