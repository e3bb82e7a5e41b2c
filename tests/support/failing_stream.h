// Streams that break: a descriptor that gives some bytes and then fails the read after them.
#pragma once

#include <memory>
#include <string>

#include "support/tty_capture.h"

namespace jt_test {

// A descriptor that gives the bytes of data and then fails the read after them, as a stream
// whose source breaks: the master of a pseudo-terminal whose other side wrote them and closed
// (EIO at every read after them), or a TCP connection on 127.0.0.1 whose peer sent them and
// reset it (ECONNRESET, which a socket reports once: the read after it sees an end). A
// terminal holds a few KiB only. The descriptor is closed on exec; throws when it cannot be
// made.
class FailingStream {
  public:
    enum Kind { kTerminal, kSocket };

    FailingStream(Kind kind, const std::string &data);
    ~FailingStream();
    FailingStream(const FailingStream &) = delete;
    FailingStream &operator=(const FailingStream &) = delete;

    int fd() const { return fd_; }

  private:
    std::unique_ptr<Pty> pty_;
    int own_ = -1;
    int fd_ = -1;
};

}  // namespace jt_test
