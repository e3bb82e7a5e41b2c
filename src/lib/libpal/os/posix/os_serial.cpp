// Serial ports: raw 8N1 set-up with a line speed, time-bounded reads, complete writes.
#include "libpal/os/posix/os_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "libpal/env/clock.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_retry.h"

namespace {

struct speed_entry {
    int rate;
    speed_t speed;
};
constexpr speed_entry kSpeeds[] = {
    {38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
    {2400, B2400},   {1200, B1200},   {300, B300},
};

// The system's speed constant for a rate, or B0 for a rate the ports are not driven at.
speed_t speed_of(int rate) {
    for (const auto &e : kSpeeds)
        if (e.rate == rate) return e.speed;
    return B0;
}

int fail_closed(int fd) {
    int e = errno;
    ::close(fd);
    errno = e;
    return 0;
}

}  // namespace

int os_serial_open(const char *path, int baud_rate) {
    PL_CHK_ASSERT(path, 0);
    int fd =
        os_retry_eintr([&] { return ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) {
        PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "open %s error: ", path);
        return 0;
    }
    // Non-blocking only for the open (a port without carrier would hold it); reads wait with
    // poll and their own time-out.
    if (::fcntl(fd, F_SETFL, 0) != 0) {
        PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "fcntl %s error: ", path);
        return fail_closed(fd);
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "tcgetattr error: ");
        return fail_closed(fd);
    }
    const speed_t speed = speed_of(baud_rate);
    if (speed == B0) {
        PL_LOG(LOG2_ERR, "pal", "BaudRate=%d invaild\n", baud_rate);
        errno = EINVAL;
        return fail_closed(fd);
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // A read returns as soon as one byte is there; the time-out is the poll's.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "tcsetattr %s error: ", path);
        return fail_closed(fd);
    }
    return fd;
}

int64_t os_serial_read(int fd, void *buf, size_t len, int timeout_ms) {
    PL_CHK_ASSERT(buf || len == 0, -1);
    auto *p = static_cast<uint8_t *>(buf);
    const uint64_t deadline = os_get_mono_ms() + static_cast<uint64_t>(std::max(timeout_ms, 0));
    size_t got = 0;
    while (got < len) {
        const uint64_t now = os_get_mono_ms();
        const int left = now < deadline ? static_cast<int>(deadline - now) : 0;
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, left);
        if (r < 0) {
            if (errno == EINTR) continue;
            PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "select error: ");
            // Bytes already taken from the port must reach the caller.
            return got ? static_cast<int64_t>(got) : -1;
        }
        if (r == 0) break;  // the time-out ended
        const ssize_t n = os_retry_eintr([&] { return ::read(fd, p + got, len - got); });
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EAGAIN) continue;
        // End of data, or a port that failed (a hung-up terminal reads EIO): nothing more comes.
        if (n < 0 && got == 0) return -1;
        break;
    }
    return static_cast<int64_t>(got);
}

int64_t os_serial_write(int fd, const void *data, size_t len) {
    PL_CHK_ASSERT(data || len == 0, -1);
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, p + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            os_sleep(1);
            continue;
        }
        if (n == 0) errno = EIO;
        return -1;
    }
    return static_cast<int64_t>(len);
}

int os_serial_close(int fd) {
    return ::close(fd);
}
