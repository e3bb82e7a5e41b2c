// Peers of the "bsv" datagrams: the independent Python decoder, and a Python UDP receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/net_peer.h"

namespace jt_test {

// One datagram for the decoder with the key (32 hexadecimal digits) to decipher it with.
struct BsvKeyed {
    std::string key_hex;
    std::string datagram;
};
// The decoder's fields of each datagram by name ("line" holds its whole output line, which is
// "ERR <reason>" for a refused datagram). Fails the test when the decoder does not run.
using BsvFields = std::map<std::string, std::string>;
std::vector<BsvFields> bsv_decode(const std::vector<BsvKeyed> &rows);

// A Python UDP receiver on a free port of 127.0.0.1, stopped when destroyed.
class PyUdpReceiver {
  public:
    PyUdpReceiver();
    uint16_t port() const { return port_; }
    // The datagrams received so far once there are at least n of them, or all that came
    // within timeout_ms.
    std::vector<std::string> wait(size_t n, int timeout_ms = 10000);

  private:
    ScratchDir dir_;
    std::unique_ptr<PeerProcess> proc_;
    uint16_t port_ = 0;
};

}  // namespace jt_test
