// A pseudo-terminal made by the test, in place of a standard descriptor.
#include "support/tty_capture.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace jt_test {

Pty::Pty() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // Raw mode makes the bytes come back unchanged. If tcgetattr fails, the terminal keeps its
    // default settings.
    termios t{};
    if (tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    // Without close-on-exec, a child would keep an end open, and read_all would never see every
    // slave end closed.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
    close_slave();
    if (master_ >= 0) close(master_);
}

void Pty::close_slave() {
    if (slave_ >= 0) close(slave_);
    // Resetting to -1 lets finish and the destructor both call this without closing twice.
    slave_ = -1;
}

std::string Pty::read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master_, buf, sizeof(buf));
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A read interrupted by a signal is retried. End of file and any other error end the read.
        if (n < 0 && errno == EINTR) continue;
        // EIO: the last slave end is closed and everything written has been read.
        return out;
    }
}

TtyCapture::TtyCapture(int fd) : fd_(fd) {
    // Flushing first sends stdio output still buffered to the old target, before the swap.
    fflush(stdout);
    fflush(stderr);
    saved_ = dup(fd_);
    dup2(pty_.slave(), fd_);
    reader_ = std::thread([this] { text_ = pty_.read_all(); });
}

const std::string &TtyCapture::finish() {
    // saved_ < 0 means finish already ran, so it returns the same text again.
    if (saved_ < 0) return text_;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    // Restoring fd_ first drops the dup2 copy of the slave. Closing the test's own slave then lets
    // the master read its end, so join returns.
    pty_.close_slave();
    reader_.join();
    return text_;
}

}  // namespace jt_test
