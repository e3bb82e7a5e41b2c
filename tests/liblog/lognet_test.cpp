// The syslog sink: facility.priority texts, the syslog line byte for byte, service ports,
// rsyslogd as the receiver over UDP and TCP (restarts included), and TCP targets that must not
// stall logging (a full accept queue, a receiver that stops reading).
#include "liblog/lognet.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/net_peer.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using namespace std::chrono_literals;

void *as_value(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

std::string node_name() {
    utsname u{};
    uname(&u);
    std::string h = u.nodename;
    if (h.empty() || h == "(none)") h = "unknown";
    return h.substr(0, 32);
}

std::string pid_text() {
    return std::to_string(getpid());
}

std::string tid_text() {
    return std::to_string(syscall(SYS_gettid));
}

// The program's name, the tag every message carries.
std::string program() {
    return program_invocation_short_name;
}

// A syslog message: "<pri>", the time as "Mmm dd hh:mm:ss", " host ", the program's tag
// "name[pid]: ", then rest (the component's tag and the text), with no newline or NUL after it.
void expect_syslog_line(const std::string &got, const std::string &pri, const std::string &rest) {
    const std::string head = "<" + pri + ">";
    ASSERT_GT(got.size(), head.size() + 15) << got;
    EXPECT_EQ(got.substr(0, head.size()), head) << got;
    EXPECT_TRUE(std::regex_match(got.substr(head.size(), 15),
                                 std::regex(R"([A-Z][a-z]{2} [ 1-3]\d [0-2]\d:[0-5]\d:[0-6]\d)")))
        << got;
    EXPECT_EQ(got.substr(head.size() + 15),
              " " + node_name() + " " + program() + "[" + pid_text() + "]: " + rest);
}

TEST(SyslogDecode, NamesAndValuesOfFacilitiesAndPriorities) {
    struct Row {
        const char *text;
        int value;
        const char *complaint;
    };
    const Row rows[] = {
        {"user.err", 11, ""},
        {"user.error", 11, ""},
        {"err", 11, ""},  // a priority alone: facility user
        {"kern.emerg", 0, ""},
        {"local7.debug", 191, ""},
        {"security.warning", 36, ""},
        {"mail.notice", 21, ""},
        {"daemon.none", 24, ""},
        {"8.3", 11, ""},  // numbers equal to a value
        {"184.0", 184, ""},
        {"User.err", -1, "unknown facility name: User\n"},  // names are case-sensitive
        {"user.Err", -1, "unknown priority name: Err\n"},
        {"bogus.err", -1, "unknown facility name: bogus\n"},
        {"9.err", -1, "unknown facility name: 9\n"},  // 9 is no facility's value
        {"user.8", -1, "unknown priority name: 8\n"},
        {"user.", -1, "unknown priority name: \n"},
        {"", -1, "unknown priority name: \n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        CaptureStderr();
        EXPECT_EQ(syslog_decode(r.text), r.value);
        EXPECT_EQ(GetCapturedStderr(), r.complaint);
    }
}

// The port the system's services file gives a TCP "syslog-conn", else the registered one.
std::string syslog_conn_port_text() {
    return getservbyname("syslog-conn", "tcp") != nullptr ? "syslog-conn" : "601";
}

TEST(SyslogOpen, ServicePortsStandInForAMissingPort) {
    const int fd = syslog_open("127.0.0.1", nullptr, LOG_NET_UDP);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), 514);
    syslog_close(fd);

    // Nothing listens on the TCP port: the refusal names the port that was tried.
    CaptureStderr();
    EXPECT_EQ(syslog_open("127.0.0.1", nullptr, LOG_NET_TCP), -1);
    EXPECT_EQ(GetCapturedStderr(), "failed to connect to 127.0.0.1 port " +
                                       syslog_conn_port_text() + ": Connection refused\n");

    CaptureStderr();
    EXPECT_EQ(syslog_open("bad_host!", "514", LOG_NET_UDP), -1);
    EXPECT_EQ(GetCapturedStderr(), "failed to resolve name bad_host! port 514\n");
}

// ---- The sink behind a logger context -----------------------------------------------------

class SyslogSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_net_sink_init();
        ctx_ = log2_ctx_new();
        ASSERT_NE(ctx_, nullptr);
        log2_ioctl(ctx_, LOG2_IOC_CONSOLE, as_value(0), 0);
        log2_ioctl(ctx_, LOG2_IOC_SYSLOG, as_value(1), 0);
        log2_set_level(ctx_, LOG2_VERB);
    }
    void TearDown() override {
        log2_exit(ctx_);
        log2_register_sink(LOG2_SINK_SYSLOG, nullptr);
    }
    int target(const std::string &url) {
        return log2_ioctl(ctx_, LOG2_IOC_SYSLOG_URL, const_cast<char *>(url.c_str()), 0);
    }
    int target(const char *scheme, uint16_t port) {
        return target(std::string(scheme) + "://127.0.0.1:" + std::to_string(port));
    }
    void line(uint32_t level, const char *tag, const std::string &msg) {
        log2_printf(ctx_, level, tag, "f.cpp", 1, "fn", "%s", msg.c_str());
    }
    std::string url() {
        log2_info info{};
        log2_get_info(ctx_, &info);
        return info.syslog_url;
    }

    log2_ctx *ctx_ = nullptr;
};

// The receiver files the lines under the program's name; the component's tag opens the text.
// A datagram holds the message alone: no newline, no NUL.
TEST_F(SyslogSinkTest, LineIsTheClassicSyslogLineTaggedWithTheProgram) {
    jt_test::UdpReceiver r;
    ASSERT_EQ(target("udp", r.port()), 0);
    const std::string long_msg = std::string(2000, 'x');
    const std::string long_tag(100, 'T');
    struct Row {
        uint32_t fmt;
        uint32_t level;
        const char *tag;
        std::string msg;
        std::string pri;
        std::string rest;
    };
    const Row rows[] = {
        // "HH:MM:SS " is skipped; the tid and function pieces stay.
        {LOG2_FMT_DEFAULT, LOG2_ERR, "tg", "hello", "11", "tg: [" + tid_text() + "] fn(): hello"},
        // "HH:MM:SS.mmm " is skipped.
        {LOG2_FMT_TIME_MS | LOG2_FMT_FUNC, LOG2_WARN, nullptr, "no tag", "12", "fn(): no tag"},
        {LOG2_FMT_FUNC, LOG2_NOTI, "tg", "plain", "13", "tg: fn(): plain"},
        // The component's tag is cut to 64 characters, the text to 800.
        {0, LOG2_INFO, long_tag.c_str(), long_msg, "14",
         long_tag.substr(0, 64) + ": " + long_msg.substr(0, 800)},
        {0, LOG2_DBG, "tg", "d", "15", "tg: d"},
        {0, LOG2_VERB, "tg", "v", "15", "tg: v"},
        {0, LOG2_CRIT | LOG2_F_NO_EXIT, "tg", "c", "10", "tg: c"},
        {0, LOG2_ERR, "tg", "two\nlines\n\n", "11", "tg: two\\nlines"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.msg.substr(0, 10));
        ASSERT_EQ(log2_ioctl(ctx_, LOG2_IOC_FLAGS, as_value(row.fmt), 0), 0);
        line(row.level, row.tag, row.msg);
        expect_syslog_line(r.next(), row.pri, row.rest);
    }
    // Structured-only calls make no text line.
    line(LOG2_ERR | LOG2_F_BSV_ONLY, "tg", "not for syslog");
    line(LOG2_ERR, "tg", "after");
    EXPECT_NE(r.next().find("after"), std::string::npos);
}

TEST_F(SyslogSinkTest, UrlThatDoesNotParseLeavesNoTargetAndHidesItsLogin) {
    jt_test::LogCapture cap;
    log2_set_dbg_print(1);
    CaptureStderr();
    EXPECT_EQ(target("udp://bob:Secret7@127.0.0.1:99999"), -1);
    line(LOG2_ERR, "tg", "nowhere");
    log2_set_dbg_print(0);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("log_net_open [url parser error]"), std::string::npos) << err;
    EXPECT_TRUE(cap.has(LOG2_DBG, "url_parser url parser error failed")) << cap.dump();
    EXPECT_EQ(err.find("Secret7"), std::string::npos);
    EXPECT_EQ(cap.dump().find("Secret7"), std::string::npos);
    // The text is kept as configured (the set-up print and the failure above are masked).
    EXPECT_EQ(url(), "udp://bob:Secret7@127.0.0.1:99999");
}

// A receiver that refuses (nothing listens on the port) is said to be out of reach once, its
// URL without its login, however many lines come; the next connect waits for a while instead of
// one per line. With notices off (status=none) nothing is said.
TEST_F(SyslogSinkTest, UnreachableReceiverIsSaidOnceAndBackedOffFrom) {
    for (const bool notices : {true, false}) {
        SCOPED_TRACE(notices ? "notices on" : "notices off");
        const uint16_t port = jt_test::free_tcp_port();
        ASSERT_EQ(target("tcp://bob:Secret7@127.0.0.1:" + std::to_string(port)), 0);
        log2_set_notices(notices ? 1 : 0);
        CaptureStderr();
        for (int i = 0; i < 100; ++i) line(LOG2_ERR, "tg", "line " + std::to_string(i));
        const std::string err = GetCapturedStderr();
        log2_set_notices(1);
        if (notices) {
            EXPECT_EQ(err,
                      "syslog [tcp://user:pwd@host:port/] cannot be reached (failed to "
                      "connect to 127.0.0.1 port " +
                          std::to_string(port) +
                          ": Connection refused): its lines are dropped until it answers\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// ---- rsyslogd as the receiver -------------------------------------------------------------

// rsyslogd with a configuration of its own: UDP and TCP inputs on free loopback ports (the TCP
// input as it comes, taking frames that count their octets), every message as the program name
// rsyslogd read from it, a '|' and its raw text, one line of a file, and no system input.
class Rsyslog {
  public:
    Rsyslog() : udp_(jt_test::free_udp_port()), tcp_(jt_test::free_tcp_port()) {
        const std::string conf = "global(workDirectory=\"" + dir_.path() +
                                 "\")\n"
                                 "module(load=\"imudp\")\n"
                                 "module(load=\"imtcp\")\n"
                                 "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
                                 std::to_string(udp_) +
                                 "\")\n"
                                 "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
                                 std::to_string(tcp_) +
                                 "\")\n"
                                 "template(name=\"raw\" type=\"string\" "
                                 "string=\"%programname%|%rawmsg%\\n\")\n"
                                 "action(type=\"omfile\" file=\"" +
                                 dir_ / "out.log" + "\" template=\"raw\")\n";
        jt_test::write_file(dir_ / "rsyslog.conf", conf);
        start();
    }
    uint16_t udp_port() const { return udp_; }
    uint16_t tcp_port() const { return tcp_; }

    void start() {
        proc_ = std::make_unique<jt_test::PeerProcess>(
            "/usr/sbin/rsyslogd",
            std::vector<std::string>{"-n", "-f", dir_ / "rsyslog.conf", "-i", dir_ / "pid"},
            dir_ / ("rsyslogd" + std::to_string(++starts_) + ".out"));
        if (!jt_test::wait_tcp_port(tcp_, 20000))
            throw std::runtime_error("rsyslogd: no TCP input");
        // The UDP input is up once a probe datagram comes out.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(udp_);
        const std::string probe = "probe-" + std::to_string(starts_);
        bool seen = false;
        for (int i = 0; i < 200 && !seen; ++i) {
            sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof(to));
            seen = !wait_line(probe, 100).empty();
        }
        close(fd);
        if (!seen) throw std::runtime_error("rsyslogd: no UDP input");
    }
    void restart() {
        proc_.reset();
        start();
    }

    // The first received line holding fragment, "" when none comes within timeout_ms.
    std::string wait_line(const std::string &fragment, int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            std::ifstream in(dir_ / "out.log");
            for (std::string l; std::getline(in, l);)
                if (l.find(fragment) != std::string::npos) return l;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return "";
    }

  private:
    jt_test::ScratchDir dir_;
    uint16_t udp_;
    uint16_t tcp_;
    int starts_ = 0;
    std::unique_ptr<jt_test::PeerProcess> proc_;
};

class SyslogPeerTest : public SyslogSinkTest {
  protected:
    static void SetUpTestSuite() { peer_ = new Rsyslog(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    static Rsyslog &peer() { return *peer_; }
    static uint16_t port_of(const std::string &scheme) {
        return scheme == "udp" ? peer_->udp_port() : peer_->tcp_port();
    }

  private:
    static inline Rsyslog *peer_ = nullptr;
};

// rsyslogd files the lines under the program's name, over UDP and TCP alike, and takes a line
// holding newlines whole.
TEST_F(SyslogPeerTest, ErrLineArrivesOverUdpAndTcp) {
    for (const std::string scheme : {"udp", "tcp"}) {
        SCOPED_TRACE(scheme);
        ASSERT_EQ(target(scheme.c_str(), port_of(scheme)), 0);
        const std::string marker = "over-" + scheme + "-";
        line(LOG2_ERR, "tg", marker + std::string(2000, 'x'));
        line(LOG2_WARN, nullptr, "untagged-" + scheme);
        line(LOG2_ERR, "tg", "first-" + scheme + "\nsecond-" + scheme);
        const std::string text = "[" + tid_text() + "] fn(): " + marker + std::string(2000, 'x');
        const std::string name = program() + "|";
        auto message = [&](const std::string &fragment) {
            std::string got = peer().wait_line(fragment);
            EXPECT_EQ(got.rfind(name, 0), 0u) << got;
            return got.substr(std::min(got.size(), name.size()));
        };
        expect_syslog_line(message(marker), "11", "tg: " + text.substr(0, 800));
        expect_syslog_line(message("untagged-" + scheme), "12",
                           "[" + tid_text() + "] fn(): untagged-" + scheme);
        expect_syslog_line(
            message("first-" + scheme), "11",
            "tg: [" + tid_text() + "] fn(): first-" + scheme + "\\nsecond-" + scheme);
    }
}

TEST_F(SyslogPeerTest, RestartedReceiverGetsLinesAgainAfterOneReconnect) {
    for (const std::string scheme : {"udp", "tcp"}) {
        SCOPED_TRACE(scheme);
        ASSERT_EQ(target(scheme.c_str(), port_of(scheme)), 0);
        line(LOG2_ERR, "tg", "before-restart-" + scheme);
        ASSERT_NE(peer().wait_line("before-restart-" + scheme), "");
        peer().restart();
        // Over TCP the first line goes into the connection the receiver closed; the failure of
        // a later one reconnects and sends it again.
        CaptureStderr();
        for (int i = 0; i < 5; ++i) {
            line(LOG2_ERR, "tg", "after-restart-" + scheme + "-" + std::to_string(i));
            std::this_thread::sleep_for(20ms);
        }
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(err, "");  // the reconnect succeeded at once
        for (int i = 2; i < 5; ++i)
            EXPECT_NE(peer().wait_line("after-restart-" + scheme + "-" + std::to_string(i)), "")
                << i;
    }
}

// ---- TCP targets that must not stall logging ------------------------------------------------

// A TCP listener on a free loopback port; backlog 0 with parked connections fills its accept
// queue, so that the next connect hangs in the handshake.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> parked;

    explicit Listener(uint16_t at, int backlog) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(at);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        for (int p : parked) close(p);
        close(fd);
    }
    // Connects until a connect does not complete: the accept queue is full then.
    bool fill_queue() {
        for (int i = 0; i < 16; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 300) == 1) {
                parked.push_back(c);
                continue;
            }
            close(c);
            return true;
        }
        return false;
    }
    // Accepts one connection within timeout_ms: its descriptor, or -1.
    int accept_one(int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each connect times out at most once per back-off: 1000 lines come back at once instead of
// each waiting for the handshake (which would outlast the test's time-out).
TEST_F(SyslogSinkTest, FullAcceptQueueDropsLinesInsteadOfStalling) {
    uint16_t port;
    {
        Listener full(0, 0);
        port = full.port;
        ASSERT_TRUE(full.fill_queue());
        ASSERT_EQ(target("tcp", port), 0);
        CaptureStderr();
        for (int i = 0; i < 1000; ++i) line(LOG2_ERR, "tg", "stalled " + std::to_string(i));
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(count_of(err, "cannot be reached (failed to connect to 127.0.0.1 port "), 1)
            << err;
    }
    // A receiver listens now: once the back-off has passed, lines flow.
    Listener open(port, 16);
    int conn = -1;
    const auto end = std::chrono::steady_clock::now() + 15s;
    CaptureStderr();
    for (int i = 0; conn < 0 && std::chrono::steady_clock::now() < end; ++i) {
        line(LOG2_ERR, "tg", "flowing " + std::to_string(i));
        conn = open.accept_one(100);
    }
    GetCapturedStderr();
    ASSERT_GE(conn, 0);
    pollfd p{conn, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[2048];
    const ssize_t n = recv(conn, buf, sizeof(buf), 0);
    close(conn);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("fn(): flowing "), std::string::npos);
}

// A receiver that stops reading: lines are dropped while the buffers are full, and a line that
// went out only in part ends its connection, so that every connection carries whole lines
// followed by at most one torn tail.
TEST_F(SyslogSinkTest, ReceiverThatStopsReadingNeverGetsGluedLines) {
    Listener l(0, 64);
    const int small = 4096;
    setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_EQ(target("tcp", l.port), 0);
    const std::string body(700, 'b');
    for (int i = 0; i < 20000; ++i) line(LOG2_ERR, "tg", "n" + std::to_string(i) + " " + body);
    std::vector<std::string> streams;
    for (int c; (c = l.accept_one(0)) >= 0;) {
        // Until the end of the stream, or until nothing more comes (the open connection).
        std::string all;
        char buf[65536];
        pollfd p{c, POLLIN, 0};
        for (ssize_t n = 1; n > 0 && poll(&p, 1, 200) == 1;) {
            n = recv(c, buf, sizeof(buf), 0);
            if (n > 0) all.append(buf, static_cast<size_t>(n));
        }
        close(c);
        streams.push_back(all);
    }
    ASSERT_FALSE(streams.empty());
    int whole = 0;
    for (const std::string &s : streams) {
        // Frames of "LEN " and LEN bytes, each one message; what is left is the torn tail, if
        // any: the start of one frame.
        size_t at = 0;
        while (at < s.size()) {
            const size_t sp = s.find(' ', at);
            if (sp == std::string::npos || sp - at > 5) break;
            const size_t len = std::stoul(s.substr(at, sp - at));
            if (sp + 1 + len > s.size()) break;
            const std::string frame = s.substr(sp + 1, len);
            EXPECT_EQ(frame.rfind("<11>", 0), 0u) << frame.substr(0, 40);
            EXPECT_EQ(frame.find("<11>", 1), std::string::npos) << frame.substr(0, 40);
            EXPECT_TRUE(frame.ends_with(body)) << frame.substr(0, 40);
            ++whole;
            at = sp + 1 + len;
        }
        if (at < s.size()) {
            EXPECT_TRUE(std::regex_search(s.substr(at, 12), std::regex("^\\d+ (<11>)?")))
                << s.substr(at, 40);
        }
    }
    EXPECT_GT(whole, 0);
    // The buffers filled in the middle of a line at least once.
    EXPECT_GE(streams.size(), 2u);
}

}  // namespace
