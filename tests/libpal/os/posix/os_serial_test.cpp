// Serial ports over a pseudo-terminal pair: line settings as stty sees them, transfers both
// ways, reads bounded by their time-out, high descriptors, and writes that wait out EAGAIN.
#include "libpal/os/posix/os_serial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "liblog/liblog.h"
#include "support/log_capture.h"
#include "support/peer_run.h"
#include "support/pty_pair.h"

namespace {

using jt_test::LogCapture;
using jt_test::PtyPair;

// The words of `stty -a` for the terminal (settings like "-icanon", "cs8", "speed", "19200").
std::set<std::string> stty_words(const std::string &tty) {
    int status = -1;
    std::string out = jt_test::peer_output("stty -F " + tty + " -a", &status);
    EXPECT_EQ(status, 0) << out;
    for (char &c : out)
        if (c == ';') c = ' ';
    std::istringstream in(out);
    std::set<std::string> words;
    for (std::string w; in >> w;) words.insert(w);
    return words;
}

// Puts the terminal into the cooked state a fresh port may be in, so that the settings seen
// afterwards are the port's own. (A pseudo-terminal keeps 8 data bits, no parity and the
// receiver on whatever it is told, so those cannot be turned the other way here.)
void make_cooked(const std::string &tty) {
    ASSERT_EQ(jt_test::run_cmd("stty -F " + tty + " sane 2400 cstopb -clocal"), 0);
}

// Every byte value that a terminal in cooked mode would change or act on, then more.
std::string line_bytes(size_t n) {
    std::string s = {'\0', 0x03, 0x04, 0x0a, 0x0d, 0x11,
                     0x13, 0x15, 0x1a, 0x1c, 0x7f, static_cast<char>(0xff)};
    for (size_t i = 0; s.size() < n; i++) s.push_back(static_cast<char>(i * 73 + 5));
    return s;
}

struct PortFd {
    int fd;
    ~PortFd() {
        if (fd > 0) os_serial_close(fd);
    }
};

TEST(SerialPort, SettingsAsTheLineShowsThem) {
    PtyPair pty;
    for (int rate : {38400, 19200, 9600, 4800, 2400, 1200, 300}) {
        make_cooked(pty.a());
        PortFd port{os_serial_open(pty.a().c_str(), rate)};
        ASSERT_GT(port.fd, 2) << rate;
        // Blocking: the time-out belongs to the read, not to the descriptor.
        EXPECT_EQ(fcntl(port.fd, F_GETFL) & O_NONBLOCK, 0);
        const auto w = stty_words(pty.a());
        EXPECT_TRUE(w.count(std::to_string(rate))) << rate;
        for (const char *want : {"cs8", "-parenb", "-cstopb", "cread", "clocal", "-icanon", "-isig",
                                 "-echo", "-icrnl", "-ixon", "-opost"})
            EXPECT_TRUE(w.count(want)) << rate << " " << want;
    }
}

TEST(SerialPort, RefusedSpeedsAndPathsGiveZero) {
    PtyPair pty;
    make_cooked(pty.a());
    for (int rate : {57600, 115200, 110, 0, -1}) {
        LogCapture log;
        EXPECT_EQ(os_serial_open(pty.a().c_str(), rate), 0) << rate;
        EXPECT_TRUE(log.has(LOG2_ERR, "BaudRate=" + std::to_string(rate) + " invaild")) << rate;
    }
    // Nothing was applied to the line.
    const auto w = stty_words(pty.a());
    EXPECT_TRUE(w.count("2400") && w.count("icanon") && w.count("cstopb"));

    LogCapture log;
    EXPECT_EQ(os_serial_open("/nonexistent/tty", 9600), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "open /nonexistent/tty error: ")) << log.dump();
}

TEST(SerialPort, BytesPassUnchangedBothWays) {
    PtyPair pty;
    make_cooked(pty.a());
    PortFd port{os_serial_open(pty.a().c_str(), 9600)};
    ASSERT_GT(port.fd, 2);
    PortFd peer{jt_test::open_tty(pty.b())};
    const std::string out = line_bytes(100);
    EXPECT_EQ(os_serial_write(port.fd, out.data(), out.size()), 100);
    EXPECT_EQ(jt_test::to_hex(jt_test::tty_read(peer.fd, 100, 2000).data(), 100),
              jt_test::to_hex(out.data(), 100));

    std::string in = line_bytes(200).substr(100);
    jt_test::tty_write(peer.fd, in);
    std::string got(100, '\0');
    // All 100 asked for arrive well inside the time-out.
    EXPECT_EQ(os_serial_read(port.fd, got.data(), 100, 5000), 100);
    EXPECT_EQ(jt_test::to_hex(got.data(), 100), jt_test::to_hex(in.data(), 100));
}

TEST(SerialPort, ReadIsBoundedByItsTimeOut) {
    PtyPair pty;
    PortFd port{os_serial_open(pty.a().c_str(), 9600)};
    ASSERT_GT(port.fd, 2);
    PortFd peer{jt_test::open_tty(pty.b())};
    char buf[100];

    // Nothing comes: 0 once the time-out ended.
    EXPECT_EQ(os_serial_read(port.fd, buf, sizeof(buf), 100), 0);

    // Fewer bytes than asked, in two bursts: both are collected and the read returns when the
    // time-out ends instead of waiting for the rest for ever.
    std::thread writer([&] {
        jt_test::tty_write(peer.fd, "0123");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        jt_test::tty_write(peer.fd, "456789");
    });
    const int64_t n = os_serial_read(port.fd, buf, sizeof(buf), 600);
    writer.join();
    ASSERT_EQ(n, 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");

    // More waiting than asked for: the read takes its share, the rest stays for the next one.
    jt_test::tty_write(peer.fd, "abcdefgh");
    EXPECT_EQ(os_serial_read(port.fd, buf, 5, 1000), 5);
    EXPECT_EQ(os_serial_read(port.fd, buf + 5, 5, 200), 3);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
}

TEST(SerialPort, PortAboveTheSelectRangeStillReads) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_GT(old.rlim_max, 1600u);
    rlimit raised = old;
    raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, 1600);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    PtyPair pty;
    PortFd port{os_serial_open(pty.a().c_str(), 9600)};
    ASSERT_GT(port.fd, 2);
    PortFd high{dup2(port.fd, 1500)};
    ASSERT_EQ(high.fd, 1500);
    PortFd peer{jt_test::open_tty(pty.b())};
    jt_test::tty_write(peer.fd, "hello");
    char buf[16];
    EXPECT_EQ(os_serial_read(high.fd, buf, sizeof(buf), 300), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    high.fd = -1;
    close(1500);
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST(SerialPort, WriteWaitsOutAFullLine) {
    // A non-blocking pipe stands for a port that answers EAGAIN while its buffer is full.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    PortFd rd{p[0]}, wr{p[1]};
    ASSERT_EQ(fcntl(wr.fd, F_SETFL, O_NONBLOCK), 0);
    const int cap = fcntl(wr.fd, F_GETPIPE_SZ);
    ASSERT_GT(cap, 0);
    const std::string fill(static_cast<size_t>(cap), 'f');
    ASSERT_EQ(write(wr.fd, fill.data(), fill.size()), cap);

    const std::string more = line_bytes(3000);
    std::string drained;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drained = jt_test::tty_read(rd.fd, fill.size() + more.size(), 3000);
    });
    EXPECT_EQ(os_serial_write(wr.fd, more.data(), more.size()), static_cast<int64_t>(more.size()));
    reader.join();
    EXPECT_EQ(drained.size(), fill.size() + more.size());
    EXPECT_EQ(drained.substr(fill.size()), more);

    EXPECT_EQ(os_serial_write(-1, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
