// The one retry of system calls that a signal handler interrupted (EINTR).
#pragma once

#include <cerrno>
#include <concepts>
#include <type_traits>

// Calls call() again while it fails (-1) with errno EINTR; returns its last result, errno as
// that call left it. For calls that report failure as -1 in errno style (read, write, open,
// poll, waitpid, fcntl, ftruncate, fallocate, getrandom, nanosleep, ...). Allocates nothing,
// so signal handlers may use it too.
template <typename F>
requires std::integral<std::invoke_result_t<F &>>
inline auto os_retry_eintr(F &&call) {
    using R = std::invoke_result_t<F &>;
    R r;
    do {
        r = call();
    } while (r == static_cast<R>(-1) && errno == EINTR);
    return r;
}
