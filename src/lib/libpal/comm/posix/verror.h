// System errno texts, and the conversions between errno and the platform's verrno codes.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_error;

// Text of errno value eno in buf: "ok" for 0, else the system's text cut to the buffer and
// trimmed; "unkown os_errno=%u (0x%x)" when nothing is left. Returns buf.
char *os_errno_str_buf(int eno, char *buf, size_t len);
// "ok" when errno is 0, else the system's text for the current errno (per-thread buffer).
const char *os_last_errno_str();
// The same for a given errno value.
const char *os_errno_str(int eno);
// Sets the thread's errno to verr_2_posix(code) and returns it.
int verr_set_errno(int32_t code);

// errno of a failed system call to a verrno: 0 gives 0, an unmapped value -1 (logged).
int32_t os_verr_get(int eno);
// verrno back to errno: 0 gives 0, -1 and unmapped codes give EPERM (unmapped ones logged).
int verr_2_posix(int32_t code);

// Fills errp after a failed system or file call: the code of the current errno and the
// message "<what>: <system text>"; when errno is 0 (a short transfer sets none) or maps to no
// code, fallback with its own text. errno is left as it was.
void errp_set_errno_imp(pl_error *errp, const char *file, int line, const char *func,
                        int32_t fallback, const char *what);
#define ERRP_SET_ERRNO(errp, fallback, what) \
    errp_set_errno_imp((errp), __FILE__, __LINE__, __func__, (fallback), (what))
