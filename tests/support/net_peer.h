// Network peers for tests: free loopback ports, server programs started in the background, and
// a scripted loopback server for replies no real server sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace jt_test {

// A TCP port nothing listens on at the time of the call, on 127.0.0.1 (or ::1 with v6).
uint16_t free_tcp_port(bool v6 = false);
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

  private:
    pid_t pid_ = -1;
};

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
