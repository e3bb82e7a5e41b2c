// Coloured console output and the standard-input helpers.
#include "libpal/os/os_console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/env_var.h"
#include "support/tty_capture.h"

namespace {

// Collects what a function writes to a stream.
class MemStream {
  public:
    MemStream() : f_(open_memstream(&buf_, &len_)) {}
    ~MemStream() {
        if (f_ != nullptr) fclose(f_);
        free(buf_);
    }
    MemStream(const MemStream &) = delete;
    MemStream &operator=(const MemStream &) = delete;
    FILE *file() { return f_; }
    std::string text() {
        fflush(f_);
        return std::string(buf_, len_);
    }

  private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    FILE *f_;
};

// A stream on the slave side of a terminal the test makes; text() closes it and returns what
// was written.
class TtyStream {
  public:
    TtyStream() : f_(fdopen(dup(pty_.slave()), "w")) { pty_.close_slave(); }
    ~TtyStream() {
        if (f_ != nullptr) fclose(f_);
    }
    TtyStream(const TtyStream &) = delete;
    TtyStream &operator=(const TtyStream &) = delete;
    FILE *file() { return f_; }
    std::string text() {
        fclose(f_);
        f_ = nullptr;
        return pty_.read_all();
    }

  private:
    jt_test::Pty pty_;
    FILE *f_;
};

TEST(OsColour, EveryColourNumberAtATerminal) {
    jt_test::EnvVar no_color("NO_COLOR", nullptr);
    struct Case {
        int colour;
        const char *seq;
    };
    const Case cases[] = {
        {1, "\33[37m"},       {2, "\33[07;37m"}, {3, "\33[32m"},    {4, "\33[37m"},
        {5, "\33[36m"},       {6, "\33[37m"},    {7, "\33[01;33m"}, {8, "\33[01;31m"},
        {9, "\33[01;07;31m"}, {10, "\33[37m"},   {-1, "\33[37m"},   {1000, "\33[37m"},
    };
    for (const auto &c : cases) {
        TtyStream out;
        os_fputs_colour(out.file(), c.colour, "msg\n");
        EXPECT_EQ(out.text(), std::string(c.seq) + "msg\33[0m\n") << c.colour;
        EXPECT_STREQ(os_colour_seq(c.colour), c.seq);
    }
    TtyStream plain;
    os_fputs_colour(plain.file(), 0, "bare %s\n");
    EXPECT_EQ(plain.text(), "bare %s\n");
}

// Colour only where a person looks at it: a file, a pipe or a memory stream gets the bare text
// (a script's grep must find it), and so does a terminal while NO_COLOR is set to something.
TEST(OsColour, OnlyATerminalWithoutNoColorGetsColour) {
    enum Kind { k_tty, k_memory, k_file, k_pipe };
    struct Case {
        const char *name;
        Kind kind;
        const char *no_color;  // null: not set
        bool coloured;
    };
    const Case cases[] = {
        {"terminal", k_tty, nullptr, true},
        {"terminal, NO_COLOR empty", k_tty, "", true},
        {"terminal, NO_COLOR=1", k_tty, "1", false},
        {"terminal, NO_COLOR=0", k_tty, "0", false},
        {"memory stream", k_memory, nullptr, false},
        {"file", k_file, nullptr, false},
        {"pipe", k_pipe, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jt_test::EnvVar no_color("NO_COLOR", c.no_color);
        std::string got;
        errno = EAGAIN;
        if (c.kind == k_tty) {
            TtyStream out;
            EXPECT_EQ(os_stream_wants_colour(out.file()), c.coloured);
            os_fprintf_colour(out.file(), OS_COLOUR_RED, "SHA256: %s\n", "00ff");
            got = out.text();
        } else if (c.kind == k_memory) {
            MemStream out;
            EXPECT_FALSE(os_stream_wants_colour(out.file()));
            os_fprintf_colour(out.file(), OS_COLOUR_RED, "SHA256: %s\n", "00ff");
            got = out.text();
        } else {
            int fds[2] = {-1, -1};
            FILE *f = nullptr;
            if (c.kind == k_file) {
                f = tmpfile();
            } else {
                ASSERT_EQ(pipe(fds), 0);
                f = fdopen(fds[1], "w");
            }
            ASSERT_NE(f, nullptr);
            EXPECT_FALSE(os_stream_wants_colour(f));
            os_fprintf_colour(f, OS_COLOUR_RED, "SHA256: %s\n", "00ff");
            fflush(f);
            char buf[256];
            const int rd = c.kind == k_file ? fileno(f) : fds[0];
            if (c.kind == k_file) lseek(rd, 0, SEEK_SET);
            const ssize_t n = read(rd, buf, sizeof(buf));
            got.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            fclose(f);
            if (fds[0] >= 0) close(fds[0]);
        }
        // Asking whether a stream is a terminal leaves the caller's errno alone.
        if (c.kind != k_tty) {
            EXPECT_EQ(errno, EAGAIN);
        }
        // The reset comes before the newline, so that the next line starts uncoloured.
        EXPECT_EQ(got, c.coloured ? "\33[01;31mSHA256: 00ff\33[0m\n" : "SHA256: 00ff\n");
    }
    EXPECT_FALSE(os_stream_wants_colour(nullptr));
}

TEST(OsColour, FormattedTextIsCutAtTheBuffer) {
    {
        jt_test::EnvVar no_color("NO_COLOR", nullptr);
        TtyStream out;
        EXPECT_EQ(os_fprintf_colour(out.file(), 3, "%s=%d", "n", 42), 0);
        EXPECT_EQ(out.text(), "\33[32mn=42\33[0m");
    }
    const std::string big(10000, 'a');
    MemStream cut;
    os_fprintf_colour(cut.file(), 0, "%s", big.c_str());
    EXPECT_EQ(cut.text(), std::string(8191, 'a'));
}

// Puts a pipe in place of the standard input for one test and restores it after.
class StdinPipe : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = dup(STDIN_FILENO);
        ASSERT_GE(saved_, 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
        close(fds[0]);
        wr_ = fds[1];
        clearerr(stdin);
    }
    void TearDown() override {
        if (wr_ >= 0) close(wr_);
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        clearerr(stdin);
    }
    void feed(const std::string &s) {
        ASSERT_EQ(write(wr_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void close_writer() {
        close(wr_);
        wr_ = -1;
    }
    int saved_ = -1;
    int wr_ = -1;
};

TEST_F(StdinPipe, ReadLine) {
    feed("first line\nsecond");
    close_writer();
    char buf[64];
    EXPECT_STREQ(os_read_line_stdin(buf, sizeof(buf)), "first line\n");
    EXPECT_STREQ(os_read_line_stdin(buf, sizeof(buf)), "second");
    EXPECT_EQ(os_read_line_stdin(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "");
}

TEST_F(StdinPipe, WaitKeyLeavesTheKeyUnread) {
    feed("k");
    os_wait_key();
    char c = 0;
    EXPECT_EQ(read(STDIN_FILENO, &c, 1), 1);
    EXPECT_EQ(c, 'k');
}

TEST_F(StdinPipe, WaitKeyReturnsAtEndOfInput) {
    close_writer();
    os_wait_key();
    SUCCEED();
}

}  // namespace
