// Two pseudo-terminals joined by socat, standing in for a serial line: what is written to one
// end comes out of the other.
#pragma once

#include <memory>
#include <string>

#include "support/file_fixture.h"
#include "support/net_peer.h"

namespace jt_test {

class PtyPair {
  public:
    // Starts socat and waits until both terminals exist; throws when they do not appear.
    PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    // Paths of the two ends (symbolic links to the terminals).
    const std::string &a() const { return a_; }
    const std::string &b() const { return b_; }

  private:
    ScratchDir dir_;
    std::string a_, b_;
    std::unique_ptr<PeerProcess> socat_;
};

// Opens a terminal end for the test's own side of the line (read-write, blocking, not the
// controlling terminal); throws on failure.
int open_tty(const std::string &path);
// Exactly n bytes from fd, or fewer when nothing more came within timeout_ms of waiting.
std::string tty_read(int fd, size_t n, int timeout_ms);
// Writes all of bytes; throws on failure.
void tty_write(int fd, const std::string &bytes);

}  // namespace jt_test
