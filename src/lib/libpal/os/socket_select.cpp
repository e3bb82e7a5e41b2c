// Readiness wait on one socket through poll: unlike select's fixed descriptor sets, poll
// takes any descriptor value, and the start-up raises the limit on open files.
#include "libpal/os/socket_select.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "libpal/os/os_assert.h"

int os_socket_wait_impl(os_socket s, int bits, int ms) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(s) - 1);
    PL_CHK_ASSERT(fd >= 0, -1);

    pollfd p{};
    p.fd = fd;
    if (bits & 1) p.events |= POLLIN;
    if (bits & 2) p.events |= POLLOUT;
    const int r = poll(&p, 1, ms < 0 ? -1 : ms);
    if (r < 0) {
        const int eno = errno;
        if (eno == EINTR) return 0;
        PL_LOG(LOG2_ERR, "pal", "expr[%s]: chk_assert failed\n", "r >= 0");
        pl_dump_stack();
        errno = eno;
        return -1;
    }

    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (r == 0) {
        // A refused connect can surface without the socket turning ready.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == ECONNREFUSED) {
            errno = ECONNREFUSED;
            return -1;
        }
        return 0;
    }
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return -1;
    if (soerr != 0) {
        errno = soerr;
        return -1;
    }
    // Hang-up and error count as ready in both directions, so that the next receive or
    // send reports the end or the failure instead of the caller waiting again.
    int ready = 0;
    if ((bits & 1) && (p.revents & (POLLIN | POLLHUP | POLLERR))) ready |= 1;
    if ((bits & 2) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) ready |= 2;
    return ready;
}
