// Network peers for tests: free loopback ports, background server programs, scripted server.
#include "support/net_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace jt_test {
namespace {

// A loopback socket address of the family with the port.
socklen_t loopback(sockaddr_storage *ss, uint16_t port, bool v6) {
    // Zeroing leaves the fields not set below at 0, and port 0 makes bind pick a free port.
    memset(ss, 0, sizeof(*ss));
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        return sizeof(*a);
    }
    auto *a = reinterpret_cast<sockaddr_in *>(ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    return sizeof(*a);
}

// Reads back the port the kernel chose, taking the IPv4 or IPv6 layout by the family it reports.
uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// 1 readable, 0 nothing within ms, -1 error or hang-up without data.
int wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, ms);
    // An interrupted poll counts as a timeout, so the callers' loops simply try again.
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r == 0 ? 0 : 1;
}

// A socket of the type bound to a free loopback port; throws when that fails.
int bound_loopback(int type, bool v6) {
    // SOCK_CLOEXEC keeps the descriptor out of programs that PeerProcess starts.
    const int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    const socklen_t len = loopback(&ss, 0, v6);
    // The || stops at a failed socket, so bind only runs on a valid descriptor.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("bind to a free loopback port failed");
    }
    return fd;
}

// The kernel may give a port it gave a moment ago once its socket is closed: a test that starts
// several servers at once would then start two on one port and talk to the wrong one. A port is
// handed out once per process.
uint16_t free_port(int type, bool v6) {
    // The mutex and set are shared by every thread. The key pairs socket type with port, so a TCP
    // port handed out still leaves the same number free for UDP.
    static std::mutex lock;
    static std::set<std::pair<int, uint16_t>> given;
    const std::lock_guard<std::mutex> hold(lock);
    // Each try binds, reads the port and closes it, so the caller can bind it; a port already in
    // the set is skipped and the loop tries again.
    for (;;) {
        const int fd = bound_loopback(type, v6);
        const uint16_t port = bound_port(fd);
        close(fd);
        if (given.insert({type, port}).second) return port;
    }
}

}  // namespace

uint16_t free_tcp_port(bool v6) {
    return free_port(SOCK_STREAM, v6);
}

uint16_t free_udp_port(bool v6) {
    return free_port(SOCK_DGRAM, v6);
}

// fd_ is declared before port_, so it is set first and bound_port reads a bound socket.
UdpReceiver::UdpReceiver(bool v6) : fd_(bound_loopback(SOCK_DGRAM, v6)), port_(bound_port(fd_)) {}

UdpReceiver::~UdpReceiver() {
    close(fd_);
}

std::string UdpReceiver::next(int timeout_ms) {
    if (wait_readable(fd_, timeout_ms) != 1) return "";
    // 65536 bytes holds the largest UDP datagram, so none is cut short; an empty datagram and a
    // timeout both give "".
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool wait_tcp_port(uint16_t port, int timeout_ms, bool v6) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // A new socket for each try, 20 ms apart; the deadline is checked before each try, so
    // timeout_ms 0 makes no attempt.
    while (std::chrono::steady_clock::now() < end) {
        const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss;
        const socklen_t len = loopback(&ss, port, v6);
        const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

PeerProcess::PeerProcess(const std::string &program, const std::vector<std::string> &args,
                         const std::string &log_path) {
    // argv points into argv_s and ends with nullptr as execvp requires; both are built before
    // fork, so the child only opens, duplicates and execs.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = log_path.empty() ? "/dev/null" : log_path;
    pid_ = fork();
    // In the child the log is truncated and takes standard output and error, and standard input
    // comes from /dev/null, so a peer never reads the test's terminal.
    if (pid_ == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0) dup2(null_in, 0);
        // Peers must not inherit an ignored SIGPIPE or a blocked signal mask.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(program.c_str(), argv.data());
        // Reached only when execvp fails: exit 127, and _exit skips the atexit handlers and stdio
        // buffers copied from the test process.
        _exit(127);
    }
    // In the parent pid_ holds the child's id.
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

PeerProcess::~PeerProcess() {
    // pid_ is -1 when fork failed or running() has already reaped the program.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 100 checks 10 ms apart give the program about a second to end on SIGTERM; then SIGKILL and a
    // blocking waitpid, so it is always reaped.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool PeerProcess::running() {
    if (pid_ <= 0) return false;
    // A program that has ended is reaped here and pid_ becomes -1, so the destructor never signals
    // a process id that may have been reused.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void PeerSet::start(const std::string &program, const std::vector<std::string> &args) {
    // The number is how many programs the set started before, across all programs: in log dir
    // "/x", a second start of "socat" after one other program writes "/x/socat1.log".
    procs_.push_back(std::make_unique<PeerProcess>(
        program, args, dir_ + "/" + program + std::to_string(procs_.size()) + ".log"));
}

std::vector<std::string> socat_echo_args(uint16_t port, bool v6, const std::string &greet) {
    const std::string listen = v6 ? "TCP6-LISTEN:" + std::to_string(port) + ",bind=[::1],ipv6only=1"
                                  : "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1";
    const std::string reply =
        greet.empty() ? "SYSTEM:exec cat" : "SYSTEM:printf " + greet + "; exec cat";
    return {listen + ",reuseaddr,fork,nodelay", reply};
}

void write_tinyproxy_conf(const std::string &path, uint16_t port, uint16_t target,
                          const std::string &extra) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete on return; extra comes last.
    std::ofstream(path) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                        << "MaxClients 20\nAllow 127.0.0.1\nConnectPort " << target
                        << "\nLogLevel Info\n"
                        << extra;
}

void write_danted_conf(const std::string &path, uint16_t port) {
    // The two socks pass rules allow IPv4 and IPv6 targets.
    std::ofstream(path) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                        << "\nexternal: lo\nsocksmethod: none\nclientmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n"
                           "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n log: connect\n}\n"
                           "socks pass {\n from: 0.0.0.0/0 to: ::/0\n log: connect\n}\n";
}

ScriptPeer::ScriptPeer(Handler handler, bool v6) : handler_(std::move(handler)) {
    listen_fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    const socklen_t len = loopback(&ss, 0, v6);
    // A listen backlog of 16 queues connections while the single thread serves one.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("ScriptPeer: listen failed");
    }
    port_ = bound_port(listen_fd_);
    // The thread starts last, so no thread is running if the constructor throws, and run sees
    // port_ already set.
    thread_ = std::thread([this] { run(); });
}

ScriptPeer::~ScriptPeer() {
    // run and the helpers check stop_ every 20 ms, so join waits at most about that long after the
    // handler's current wait; the listener is closed only once the thread has ended.
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

void ScriptPeer::run() {
    while (!stop_) {
        // A 20 ms poll lets stop_ be seen quickly; while a handler runs, no other connection is
        // accepted.
        if (wait_readable(listen_fd_, 20) <= 0) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        handler_(*this, fd);
        close(fd);
    }
}

std::string ScriptPeer::read_exact(int fd, size_t n) {
    std::string out;
    while (out.size() < n && !stop_) {
        const int w = wait_readable(fd, 20);
        if (w < 0) break;
        if (w == 0) continue;
        char buf[4096];
        // It asks only for the bytes still missing: with n 10 and 4 bytes already read, it asks
        // for 6, so bytes past n stay for the next read.
        const ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

std::string ScriptPeer::read_some(int fd) {
    while (!stop_) {
        const int w = wait_readable(fd, 20);
        if (w < 0) break;
        if (w == 0) continue;
        char buf[4096];
        const ssize_t got = recv(fd, buf, sizeof(buf), 0);
        // A closed client (recv gives 0) and an error both give "", just as stopping does.
        return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
    }
    return {};
}

bool ScriptPeer::write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed client fail with an error, not with a SIGPIPE
        // that ends the test process.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ScriptPeer::hold(int fd) {
    while (!stop_) {
        // POLLRDHUP shows the client's shutdown without reading any data.
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

void ScriptPeer::write_forever(int fd, const std::string &chunk) {
    while (!stop_) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        if (p.revents & (POLLHUP | POLLERR)) return;
        // MSG_DONTWAIT keeps a full send buffer from blocking past stop_; EAGAIN waits for the
        // next POLLOUT, and any other error ends the loop.
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
            return;
        }
    }
}

}  // namespace jt_test
