// Streams that break: a terminal whose other side closed, a connection its peer reset.
#include "support/failing_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace jt_test {

namespace {

// Writes every byte of data to fd, looping over partial writes; a write that takes nothing or
// fails throws.
void put(int fd, const std::string &data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) throw std::runtime_error("the stream takes no bytes");
        done += static_cast<size_t>(n);
    }
}

}  // namespace

FailingStream::FailingStream(Kind kind, const std::string &data) {
    if (kind == kTerminal) {
        pty_ = std::make_unique<Pty>();
        // The bytes go in at the slave and the slave is closed, so the master reads them and then
        // fails.
        put(pty_->slave(), data);
        pty_->close_slave();
        fd_ = pty_->master();
        return;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    // sin_port is zero, so bind takes a free port, and getsockname writes it back into at for the
    // connect below.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&at), len) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &len) != 0) {
        if (listener >= 0) ::close(listener);
        throw std::runtime_error("no loopback listener");
    }
    own_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The backlog of one lets connect finish before accept is called.
    const int peer = own_ >= 0 && ::connect(own_, reinterpret_cast<sockaddr *>(&at), len) == 0
                         ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                         : -1;
    ::close(listener);
    if (peer < 0) {
        if (own_ >= 0) ::close(own_);
        throw std::runtime_error("no loopback connection");
    }
    put(peer, data);
    // A reset drops what its side has not sent yet: every byte waits here before it.
    int queued = 0;
    // Polls every 10 ms, about ten seconds at most, until own_ has all of data queued.
    for (int i = 0; i < 1000 && queued < static_cast<int>(data.size()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::ioctl(own_, FIONREAD, &queued);
    }
    // Linger on with a zero timeout makes close send a reset instead of an end.
    const linger reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(peer);
    fd_ = own_;
}

FailingStream::~FailingStream() {
    // own_ stays -1 on the terminal path, so only the socket is closed here.
    if (own_ >= 0) ::close(own_);
}

}  // namespace jt_test
