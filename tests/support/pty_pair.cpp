// Two pseudo-terminals joined by socat, and plain descriptor helpers for the test's side.
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace jt_test {

PtyPair::PtyPair() : a_(dir_ / "A"), b_(dir_ / "B") {
    // socat makes two pseudo-terminals linked as A and B and passes bytes between them; raw with
    // echo=0 sends bytes on unchanged and echoes nothing back, and -d -d logs to socat.log.
    socat_ = std::make_unique<PeerProcess>(
        "socat",
        std::vector<std::string>{"-d", "-d", "pty,raw,echo=0,link=" + a_,
                                 "pty,raw,echo=0,link=" + b_},
        dir_ / "socat.log");
    struct stat st;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Checks for both links every 10 ms, for up to 5 seconds, and throws at once if socat has
    // exited.
    while (::stat(a_.c_str(), &st) != 0 || ::stat(b_.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > end || !socat_->running())
            throw std::runtime_error("socat made no pseudo-terminal pair");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int open_tty(const std::string &path) {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    return fd;
}

std::string tty_read(int fd, size_t n, int timeout_ms) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // timeout_ms applies to each wait, not to the whole read, so a slow trickle can take
        // longer; an interrupted poll or read is retried.
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t got = ::read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

void tty_write(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Short writes carry on from where they stopped and interrupted writes are retried; any
        // other failure throws.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write failed");
        done += static_cast<size_t>(n);
    }
}

}  // namespace jt_test
