// Network peers for tests: free loopback ports, server programs started in the background, and
// a scripted loopback server for replies no real server sends.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace jt_test {

// A TCP port nothing listens on at the time of the call, on 127.0.0.1 (or ::1 with v6).
uint16_t free_tcp_port(bool v6 = false);
// A UDP port nothing is bound to at the time of the call, on 127.0.0.1 (or ::1 with v6).
uint16_t free_udp_port(bool v6 = false);
// Waits until a TCP connect to 127.0.0.1:port (or [::1]) succeeds; false after timeout_ms.
bool wait_tcp_port(uint16_t port, int timeout_ms, bool v6 = false);

// A program run in the background with its standard output and error in log_path (or
// /dev/null), stopped with SIGTERM (SIGKILL after a second) and reaped when destroyed.
class PeerProcess {
  public:
    PeerProcess(const std::string &program, const std::vector<std::string> &args,
                const std::string &log_path = "");
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;
    // True while the program runs.
    bool running();
    // Its process id (for a test that ends it at a chosen moment), -1 when it did not start.
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Background programs of a suite, each logging to "<program><n>.log" in log_dir (which must
// outlive the set); stopped when the set goes.
class PeerSet {
  public:
    explicit PeerSet(std::string log_dir) : dir_(std::move(log_dir)) {}
    void start(const std::string &program, const std::vector<std::string> &args);

  private:
    std::string dir_;
    std::vector<std::unique_ptr<PeerProcess>> procs_;
};

// A UDP socket bound to a free port on 127.0.0.1 (or ::1), closed when destroyed.
class UdpReceiver {
  public:
    explicit UdpReceiver(bool v6 = false);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver &) = delete;
    UdpReceiver &operator=(const UdpReceiver &) = delete;
    uint16_t port() const { return port_; }
    // The next datagram, or "" when none arrives within timeout_ms.
    std::string next(int timeout_ms = 5000);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// socat arguments of an echo server on 127.0.0.1:port (or [::1]) that first sends greet.
std::vector<std::string> socat_echo_args(uint16_t port, bool v6 = false,
                                         const std::string &greet = "");
// Writes a tinyproxy configuration to path: 127.0.0.1:port, CONNECT only to the target port,
// then the extra lines.
void write_tinyproxy_conf(const std::string &path, uint16_t port, uint16_t target,
                          const std::string &extra = "");

// Writes a dante (danted) configuration to path: SOCKS4 and SOCKS5 without authentication on
// 127.0.0.1:port to IPv4 and IPv6 targets, every connection logged to the standard error
// stream. Run it as danted -f path -N 1 -p <pid file>.
void write_danted_conf(const std::string &path, uint16_t port);

// A test suite whose peers (P, started by its constructor) run from its first test to its last.
template <typename P>
class SharedPeers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peers_ = new P(); }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }
    static P &peers() { return *peers_; }

  private:
    static inline P *peers_ = nullptr;
};

// Milliseconds on the steady clock since start.
inline long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// A loopback TCP server on a thread of its own: every connection it accepts is handed, one
// after the other, to the handler (a blocking descriptor, closed when the handler returns).
// The destructor ends a handler that waits in read_some, hold or write_forever.
class ScriptPeer {
  public:
    using Handler = std::function<void(ScriptPeer &peer, int fd)>;
    explicit ScriptPeer(Handler handler, bool v6 = false);
    ~ScriptPeer();
    ScriptPeer(const ScriptPeer &) = delete;
    ScriptPeer &operator=(const ScriptPeer &) = delete;

    uint16_t port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }

    // Helpers for handlers. read_exact: exactly n bytes, or what arrived before the peer
    // closed or the server stopped. read_some: what is there (waits for at least one byte).
    std::string read_exact(int fd, size_t n);
    std::string read_some(int fd);
    static bool write_all(int fd, const std::string &bytes);
    // Waits, reading nothing, until the server stops or the client closes.
    void hold(int fd);
    // Writes the chunk again and again until the client goes away or the server stops.
    void write_forever(int fd, const std::string &chunk);
    bool stopping() const { return stop_.load(); }

  private:
    void run();

    Handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace jt_test
