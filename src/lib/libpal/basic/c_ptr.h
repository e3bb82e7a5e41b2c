// Owning pointers over handles of C-style interfaces: the function that releases the handle
// is the deleter, e.g. c_ptr<os_file, os_file_close> or c_ptr<char, os_free>.
#pragma once

#include <memory>

// Calls Free on a handle that is not null (its result, if any, is dropped).
template <auto Free>
struct c_deleter {
    template <typename T>
    void operator()(T *p) const {
        Free(p);
    }
};

template <typename T, auto Free>
using c_ptr = std::unique_ptr<T, c_deleter<Free>>;
