// Conversions between system errno values and verrno codes.
#include <cerrno>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"

namespace {

// Pairs one errno value with one verrno code. Both tables below are searched linearly, and the
// first matching entry wins.
struct eno_pair {
    int eno;
    int32_t code;
};

// Several errno values share one code (EPERM and EACCES both give -38; EINVAL, EDOM and ERANGE all
// give -2), so a round trip through verr_2_posix cannot always restore the original errno.
constexpr eno_pair k_eno_to_verr[] = {
    {EPERM, -38},       {ENOENT, -102},      {ESRCH, -50},        {EINTR, -39},
    {EIO, -250},        {ENXIO, -258},       {E2BIG, -42},        {ENOEXEC, -608},
    {EBADF, -4},        {ECHILD, -50},       {EAGAIN, -52},       {ENOMEM, -8},
    {EACCES, -38},      {EFAULT, -6},        {EBUSY, -138},       {EEXIST, -105},
    {EXDEV, -119},      {ENODEV, -102},      {ENOTDIR, -103},     {EISDIR, -127},
    {EINVAL, -2},       {ENFILE, -106},      {EMFILE, -106},      {ENOTTY, -36},
    {ETXTBSY, -114},    {EFBIG, -128},       {ENOSPC, -152},      {ESPIPE, -109},
    {EROFS, -113},      {EPIPE, -301},       {EDOM, -2},          {ERANGE, -2},
    {EDEADLK, -365},    {ENAMETOOLONG, -120}, {ENOLCK, -115},     {ENOSYS, -12},
    {ENOTEMPTY, -125},  {ELOOP, -156},       {ENODATA, -304},     {ENONET, -405},
    {EPROTO, -466},     {EOVERFLOW, -42},    {ENOTUNIQ, -406},    {EBADFD, -4},
    {EILSEQ, -58},      {ERESTART, -39},     {ETIMEDOUT, -40},    {ECONNREFUSED, -461},
    {EHOSTDOWN, -464},  {EHOSTUNREACH, -465}, {EALREADY, -437},   {EINPROGRESS, -436},
    {EDQUOT, -152},     {ENOMEDIUM, -121},   {EMEDIUMTYPE, -122}, {ECANCELED, -14},
};

// Keyed by code for the reverse direction. Two codes can lead to the same errno: -14 and -70 both
// give ECANCELED, and -252 and -258 both give ENXIO.
constexpr eno_pair k_verr_to_eno[] = {
    {EINVAL, -2},        {EBADF, -4},        {EFAULT, -6},         {ENOMEM, -8},
    {ENOSYS, -12},       {ECANCELED, -14},   {ENOTTY, -36},        {EOPNOTSUPP, -37},
    {EPERM, -38},        {EINTR, -39},       {ETIMEDOUT, -40},     {E2BIG, -42},
    {ESRCH, -50},        {EAGAIN, -52},      {EILSEQ, -58},        {ECANCELED, -70},
    {ENOENT, -102},      {ENOTDIR, -103},    {EEXIST, -105},       {EMFILE, -106},
    {ESPIPE, -109},      {EROFS, -113},      {ETXTBSY, -114},      {ENOLCK, -115},
    {EXDEV, -119},       {ENAMETOOLONG, -120}, {ENOMEDIUM, -121},  {EMEDIUMTYPE, -122},
    {ENOTEMPTY, -125},   {EISDIR, -127},     {EFBIG, -128},        {EBUSY, -138},
    {ENOSPC, -152},      {ELOOP, -156},      {EIO, -250},          {ENXIO, -252},
    {ENXIO, -258},       {EPIPE, -301},      {ENODATA, -304},      {EDEADLK, -365},
    {ENONET, -405},      {ENOTUNIQ, -406},   {EINPROGRESS, -436},  {EALREADY, -437},
    {ECONNREFUSED, -461}, {EHOSTDOWN, -464}, {EHOSTUNREACH, -465}, {EPROTO, -466},
    {ENOEXEC, -608},
};

// The socket errno block ENOTSOCK (88) .. ETOOMANYREFS (109) maps onto -438 .. -459,
// except EOPNOTSUPP, which is "Not supported." in both directions.
constexpr int k_sock_first = ENOTSOCK;
constexpr int k_sock_last = ETOOMANYREFS;
// The block runs downwards: with ENOTSOCK at 88 and ETOOMANYREFS at 109, the codes span -438 to
// -459.
constexpr int32_t k_sock_code_first = -438;

}  // namespace

int32_t os_verr_get(int eno) {
    if (eno == 0) return 0;
    // Checked before the block test, because EOPNOTSUPP lies inside the socket range and would
    // otherwise map to -445.
    if (eno == EOPNOTSUPP) return -37;
    // For example, errno 90 gives -438 - (90 - 88) = -440.
    if (eno >= k_sock_first && eno <= k_sock_last) return k_sock_code_first - (eno - k_sock_first);
    for (const auto &p : k_eno_to_verr) {
        if (p.eno == eno) return p.code;
    }
    // An unmapped errno becomes the general failure code -1, which errp_set_errno_imp treats as
    // "no mapping".
    PL_LOG(LOG2_WARN, "pal", "unkown eno=%d\n", eno);
    return -1;
}

int verr_2_posix(int32_t code) {
    if (code == 0) return 0;
    // The general failure code has no errno of its own, so it becomes EPERM without a log line.
    if (code == -1) return EPERM;
    // This is the inverse of the block arithmetic in os_verr_get: -459 gives 88 + 21 = 109, and
    // -445 gives back 95.
    if (code <= k_sock_code_first && code >= k_sock_code_first - (k_sock_last - k_sock_first)) {
        return k_sock_first + (k_sock_code_first - code);
    }
    for (const auto &p : k_verr_to_eno) {
        if (p.code == code) return p.eno;
    }
    PL_LOG(LOG2_WARN, "pal", "unkown verrno = %d\n", code);
    return EPERM;
}

void errp_set_errno_imp(pl_error *errp, const char *file, int line, const char *func,
                        int32_t fallback, const char *what) {
    // errno is captured first because the text lookup, the formatting and any logging below may
    // change errno.
    const int e = errno;
    const int32_t code = e != 0 ? os_verr_get(e) : 0;
    // A code of 0 means errno was 0, and -1 means it had no mapping. In both cases the caller's
    // fallback code and that code's fixed text are used instead.
    if (code != 0 && code != VERR_GENERAL_FAILURE)
        errp_set(errp, file, line, func, code, "%s: %s", what, os_errno_str(e));
    else
        errp_set(errp, file, line, func, fallback, "%s: %s", what, verr2str(fallback));
    // errno is restored so that the caller still sees the value of the failed call.
    errno = e;
}
