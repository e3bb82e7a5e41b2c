// Virtual files: stdio as the oracle for the buffer discipline, text rules, drivers and hooks.
#include "libpal/vfile/jtile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file_vdev.h"
#include "support/log_capture.h"

namespace {

std::string slurp_fd(int fd) {
    std::string out;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// A temporary file per test, removed at the end; the buffer size is restored too.
class JtileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        jtile_init();
        char tmpl[] = "/tmp/jtile_test_XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override {
        jtile_set_rw_bsize(static_cast<int>(JTILE_DEFAULT_BSIZE));
        unlink(path_.c_str());
    }
    // A handle over a new descriptor of the test file.
    jtile *open_fd(int oflags, const char *mode) {
        const int fd = open(path_.c_str(), oflags, 0600);
        EXPECT_GE(fd, 0);
        return jtfdopen_fd(fd, mode);
    }
    void put_file(const std::string &bytes) {
        FILE *fp = fopen(path_.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), fp);
        fclose(fp);
    }
    std::string file_bytes() {
        const int fd = open(path_.c_str(), O_RDONLY);
        std::string s = slurp_fd(fd);
        close(fd);
        return s;
    }
    std::string path_;
};

// ---- stdio as the oracle ----------------------------------------------------------------

struct OracleCase {
    int bsize;
    unsigned seed;
    bool platform_file;  // through jtopen and the platform file driver, else a descriptor
};

class JtileOracle : public JtileTest, public ::testing::WithParamInterface<OracleCase> {};

// The same random sequence of operations on a FILE* and on a jtile over two files gives the
// same results, positions and bytes.
TEST_P(JtileOracle, RandomOperationsMatchStdio) {
    const OracleCase c = GetParam();
    jtile_set_rw_bsize(c.bsize);
    char tmpl[] = "/tmp/jtile_oracle_XXXXXX";
    const int sfd = mkstemp(tmpl);
    ASSERT_GE(sfd, 0);
    FILE *s = fdopen(sfd, "w+b");
    ASSERT_NE(s, nullptr);
    setvbuf(s, nullptr, _IOFBF, static_cast<size_t>(c.bsize));
    jtile *j = c.platform_file ? jtopen(path_.c_str(), "w+b") : open_fd(O_RDWR | O_TRUNC, "w+b");
    ASSERT_NE(j, nullptr);

    std::mt19937 rng(c.seed);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const char alphabet[] = "abcdefgh\n";
    bool last_getc_ok = false;
    int last_dir = 0;
    bool pushed = false;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // A pushed-back byte is read before anything else but a tell: glibc's flush of a
        // stream holding one seeks back over the pushed-back bytes only.
        static constexpr int k_after_push[] = {1, 2, 5, 7};
        const int op = pushed ? k_after_push[rnd(0, 3)] : rnd(0, 9);
        if (op != 5) pushed = false;
        // C streams need a positioning call between output and input; jtile does not, so
        // only the stdio side gets one.
        const int dir = op == 0 || op == 8 ? 2 : op == 1 || op == 2 || op == 3 || op == 7 ? 1 : 0;
        if (dir != 0 && last_dir != 0 && dir != last_dir) fseek(s, 0, SEEK_CUR);
        if (dir != 0 || op == 4 || op == 6) last_dir = dir;
        const bool was_getc = last_getc_ok;
        last_getc_ok = false;
        switch (op) {
            case 0: {  // write
                std::string data(static_cast<size_t>(rnd(0, 3 * c.bsize)), 'x');
                for (char &ch : data) ch = alphabet[rnd(0, 8)];
                ASSERT_EQ(jtwrite(data.data(), 1, data.size(), j),
                          fwrite(data.data(), 1, data.size(), s));
                break;
            }
            case 1: {  // read
                const size_t n = static_cast<size_t>(rnd(0, 3 * c.bsize));
                std::string a(n, '\0'), b(n, '\0');
                const size_t ga = jtread(a.data(), 1, n, j);
                const size_t gb = fread(b.data(), 1, n, s);
                ASSERT_EQ(ga, gb);
                ASSERT_EQ(a.substr(0, ga), b.substr(0, gb));
                break;
            }
            case 2: {  // getc
                const int a = jtgetc(j);
                ASSERT_EQ(a, fgetc(s));
                last_getc_ok = a != EOF;
                break;
            }
            case 3:  // ungetc, only where stdio promises it: right after a byte was read
                if (was_getc) {
                    const int ch = alphabet[rnd(0, 8)];
                    ASSERT_EQ(jtungetc(ch, j), ungetc(ch, s));
                    pushed = true;
                }
                break;
            case 4: {  // seek
                const int whence = rnd(0, 2);
                const long pos = ftell(s);
                fseek(s, 0, SEEK_END);
                const long size = ftell(s);
                fseek(s, pos, SEEK_SET);
                jtseek(j, pos, SEEK_SET);
                long off = whence == SEEK_SET ? rnd(0, static_cast<int>(size) + 5)
                           : whence == SEEK_CUR
                               ? rnd(-static_cast<int>(pos), static_cast<int>(size - pos) + 5)
                               : rnd(-static_cast<int>(size), 5);
                ASSERT_EQ(jtseek(j, off, whence), fseek(s, off, whence));
                break;
            }
            case 5:
                ASSERT_EQ(jttell(j), ftell(s));
                break;
            case 6:
                ASSERT_EQ(jtflush(j), fflush(s));
                break;
            case 7: {  // gets
                const int n = rnd(1, c.bsize + 3);
                std::string a(static_cast<size_t>(n), '\0'), b(static_cast<size_t>(n), '\0');
                char *ra = jtgets(a.data(), n, j);
                char *rb = fgets(b.data(), n, s);
                ASSERT_EQ(ra == nullptr, rb == nullptr);
                if (ra != nullptr) {
                    ASSERT_STREQ(a.c_str(), b.c_str());
                }
                break;
            }
            case 8: {
                const int ch = alphabet[rnd(0, 8)];
                ASSERT_EQ(jtputc(ch, j), fputc(ch, s));
                break;
            }
            case 9:
                ASSERT_EQ(jtsize(j) >= 0, true);
                break;
        }
        ASSERT_EQ(jteof(j) != 0, feof(s) != 0);
        if (feof(s)) {
            // glibc keeps the end-of-file state sticky for later reads; start afresh.
            clearerr(s);
            jtclearerr(j);
        }
    }
    ASSERT_EQ(jttell(j), ftell(s));
    ASSERT_EQ(jtclose(j), 0);
    fflush(s);
    const std::string expect = slurp_fd(sfd);
    fclose(s);
    unlink(tmpl);
    EXPECT_EQ(file_bytes(), expect);
}

INSTANTIATE_TEST_SUITE_P(Buffers, JtileOracle,
                         ::testing::Values(OracleCase{1, 1, false}, OracleCase{7, 2, false},
                                           OracleCase{16, 3, true}, OracleCase{64, 4, false},
                                           OracleCase{4096, 5, true}));

// ---- Text rules -------------------------------------------------------------------------

TEST_F(JtileTest, ByteOrderMarkIsSkippedInTextModeOnly) {
    put_file("\xEF\xBB\xBFhello\n");
    jtile *t = open_fd(O_RDONLY, "r");
    ASSERT_NE(t, nullptr);
    char line[32];
    ASSERT_NE(jtgets(line, sizeof(line), t), nullptr);
    EXPECT_STREQ(line, "hello\n");
    EXPECT_EQ(jtile_code_page(t), JTILE_CP_UTF8);
    EXPECT_EQ(jtclose(t), 0);

    jtile *b = open_fd(O_RDONLY, "rb");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(jtgets(line, sizeof(line), b), nullptr);
    EXPECT_STREQ(line, "\xEF\xBB\xBFhello\n");
    EXPECT_EQ(jtclose(b), 0);

    // A mark on a text from memory, and texts shorter than a mark.
    for (const char *text : {"\xEF\xBB\xBFx", "\xEF\xBB", "", "ab"}) {
        jtile *m = jtopen_str(text);
        ASSERT_NE(m, nullptr);
        std::string got;
        int ch;
        while ((ch = jtgetc(m)) != EOF) got.push_back(static_cast<char>(ch));
        EXPECT_EQ(got, strncmp(text, "\xEF\xBB\xBF", 3) == 0 ? text + 3 : text);
        EXPECT_EQ(jteof(m), 1);
        EXPECT_EQ(jtclose(m), 0);
    }
}

TEST_F(JtileTest, GetsTurnsLineEndsIntoNewlines) {
    struct Case {
        const char *text;
        int n;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", 16, {"a\n", "b\n"}},
        {"a\rb\n", 16, {"a\rb\n"}},  // a CR inside the line stays
        {"abc\r", 16, {"abc"}},      // a lone trailing CR is dropped
        {"abcdef\n", 4, {"abc", "def", "\n"}},
        {"last", 16, {"last"}},
        {"", 16, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        jtile *f = jtopen_str(c.text);
        ASSERT_NE(f, nullptr);
        std::vector<std::string> got;
        char buf[16];
        while (jtgets(buf, c.n, f) != nullptr) got.emplace_back(buf);
        EXPECT_EQ(got, c.lines);
        jtclose(f);
    }
    jtile *f = jtopen_str("xyz\n");
    char one[1] = {'q'};
    EXPECT_EQ(jtgets(one, 1, f), one);
    EXPECT_STREQ(one, "");
    jtclose(f);
}

TEST_F(JtileTest, TextModeReadsDropCarriageReturns) {
    put_file("a\r\nb");
    jtile *t = open_fd(O_RDONLY, "r");
    char buf[8] = {};
    EXPECT_EQ(jtread(buf, 1, 4, t), 3u);
    EXPECT_STREQ(buf, "a\nb");
    jtclose(t);
    t = open_fd(O_RDONLY, "r");
    EXPECT_EQ(jtgetc(t), 'a');
    EXPECT_EQ(jtgetc(t), '\n');
    jtclose(t);
    jtile *b = open_fd(O_RDONLY, "rb");
    EXPECT_EQ(jtread(buf, 1, 4, b), 4u);
    EXPECT_EQ(std::string(buf, 4), "a\r\nb");
    jtclose(b);
}

TEST_F(JtileTest, GetlineGrowsItsBuffer) {
    const std::string longline(1000, 'z');
    jtile *f = jtopen_str((longline + "\nshort\nend").c_str());
    char *buf = nullptr;
    size_t cap = 0;
    EXPECT_EQ(jtgetline(&buf, &cap, f), 1001);
    EXPECT_EQ(std::string(buf), longline + "\n");
    EXPECT_GE(cap, 1002u);
    EXPECT_EQ(jtgetline(&buf, &cap, f), 6);
    EXPECT_STREQ(buf, "short\n");
    EXPECT_EQ(jtgetline(&buf, &cap, f), 3);
    EXPECT_STREQ(buf, "end");
    EXPECT_EQ(jtgetline(&buf, &cap, f), -1);
    os_free(buf);
    jtclose(f);
}

TEST_F(JtileTest, PrintfAndPutsWriteWholeTexts) {
    jtile *f = open_fd(O_RDWR | O_TRUNC, "w");
    const std::string big(5000, 'q');
    EXPECT_EQ(jtprintf(f, "%d-%s|", 42, "x"), 5);
    EXPECT_EQ(jtprintf(f, "%s", big.c_str()), 5000);
    EXPECT_EQ(jtputs("line", f), 0);
    EXPECT_EQ(jtclose(f), 0);
    EXPECT_EQ(file_bytes(), "42-x|" + big + "line\n");
}

// ---- Modes and positions ----------------------------------------------------------------

TEST_F(JtileTest, BadModesAndShareClassesFail) {
    for (const char *mode : {"x", "", "+r", "br"}) {
        errno = 0;
        EXPECT_EQ(jtopen_share(path_.c_str(), mode, 32), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
    errno = 0;
    EXPECT_EQ(jtopen_share(path_.c_str(), "r", 40), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(jtopen(path_.c_str(), nullptr), nullptr);
}

TEST_F(JtileTest, WritesToReadOnlyAndReadsFromWriteOnlyFail) {
    put_file("abc");
    jtile *r = open_fd(O_RDONLY, "r");
    EXPECT_EQ(jtwrite("x", 1, 1, r), 0u);
    EXPECT_EQ(jterror(r), 1);
    jtclearerr(r);
    EXPECT_EQ(jtgetc(r), 'a');
    EXPECT_EQ(jtclose(r), 0);
    jtile *w = open_fd(O_WRONLY, "w");
    EXPECT_EQ(jtgetc(w), EOF);
    EXPECT_EQ(jterror(w), 1);
    EXPECT_EQ(jtclose(w), 0);
}

TEST_F(JtileTest, RelativeSeekAfterPartialReadLandsAtTheLogicalPosition) {
    put_file("0123456789");
    jtile *f = open_fd(O_RDONLY, "rb");
    EXPECT_EQ(jtgetc(f), '0');
    EXPECT_EQ(jtgetc(f), '1');
    EXPECT_EQ(jtseek(f, 3, SEEK_CUR), 0);
    EXPECT_EQ(jttell(f), 5);
    EXPECT_EQ(jtgetc(f), '5');
    EXPECT_EQ(jtseek(f, -2, SEEK_END), 0);
    EXPECT_EQ(jtgetc(f), '8');
    EXPECT_EQ(jtseek(f, -100, SEEK_SET), -1);
    EXPECT_EQ(jttell(f), 9);  // a failed seek leaves the position alone
    EXPECT_EQ(jtseek(f, 0, 7), -1);
    int64_t pos = 0;
    EXPECT_EQ(jtgetpos(f, &pos), 0);
    EXPECT_EQ(pos, 9);
    jtrewind(f);
    EXPECT_EQ(jtgetc(f), '0');
    EXPECT_EQ(jtsize(f), 10);
    jtclose(f);
}

// Unlike glibc, a flush over a pushed-back byte returns to the stream position (POSIX):
// the pushed-back byte is dropped and the byte of the file is read again.
TEST_F(JtileTest, FlushAfterPushBackKeepsTheStreamPosition) {
    put_file("abcdef");
    jtile_set_rw_bsize(4);
    jtile *f = open_fd(O_RDONLY, "rb");
    EXPECT_EQ(jtgetc(f), 'a');
    EXPECT_EQ(jtgetc(f), 'b');
    EXPECT_EQ(jtungetc('X', f), 'X');
    EXPECT_EQ(jttell(f), 1);
    EXPECT_EQ(jtflush(f), 0);
    EXPECT_EQ(jttell(f), 1);
    EXPECT_EQ(jtgetc(f), 'b');
    // Eight bytes can always be pushed back in front of a fresh buffer.
    EXPECT_EQ(jtseek(f, 0, SEEK_SET), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(jtungetc('0' + i, f), '0' + i);
    EXPECT_EQ(jtungetc('9', f), EOF);
    EXPECT_EQ(jtgetc(f), '7');
    EXPECT_EQ(jtungetc(EOF, f), EOF);
    jtclose(f);
}

TEST_F(JtileTest, GetsToUtf8KeepsUtf8Lines) {
    jtile *f = jtopen_str("\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F\n");
    char buf[32];
    ASSERT_NE(jtgets_to_utf8(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "gr\xC3\xBC\xC3\x9F\n");
    EXPECT_EQ(jtgets_to_utf8(buf, sizeof(buf), f), nullptr);
    jtclose(f);
}

TEST_F(JtileTest, AppendModeWritesAtTheEnd) {
    put_file("head\n");
    jtile *f = open_fd(O_RDWR, "a+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(jtseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(jtputs("tail", f), 0);
    EXPECT_EQ(jtflush(f), 0);
    EXPECT_EQ(jtclose(f), 0);
    EXPECT_EQ(file_bytes(), "head\ntail\n");
}

TEST_F(JtileTest, SizeCountsBufferedWrites) {
    jtile *f = jtopen_tmp();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(jtwrite("abcdef", 1, 6, f), 6u);
    EXPECT_EQ(jtsize(f), 6);
    EXPECT_EQ(jtseek(f, 2, SEEK_SET), 0);
    char buf[4] = {};
    EXPECT_EQ(jtread(buf, 2, 1, f), 1u);
    EXPECT_STREQ(buf, "cd");
    EXPECT_EQ(jtread(buf, 4, 1, f), 0u);  // only two bytes are left: no whole item
    EXPECT_EQ(jteof(f), 1);
    EXPECT_EQ(jtclose(f), 0);
}

// ---- Failures are reported --------------------------------------------------------------

TEST_F(JtileTest, CloseReportsAnEarlierFailedWrite) {
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    jtile *f = jtfdopen_fd(fd, "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(jtwrite("abc", 1, 3, f), 3u);  // still in the buffer
    EXPECT_EQ(jtflush(f), -1);
    EXPECT_EQ(jterror(f), 1);
    jtclearerr(f);
    EXPECT_EQ(jtflush(f), 0);  // nothing pending any more
    EXPECT_EQ(jtclose(f), -1);

    // A write larger than the buffer goes straight to the driver and fails at once.
    jtile_set_rw_bsize(16);
    const std::string big(100, 'b');
    f = jtfdopen_fd(open("/dev/full", O_WRONLY), "wb");
    EXPECT_EQ(jtwrite(big.data(), 1, big.size(), f), 0u);
    EXPECT_EQ(jtclose(f), -1);
}

TEST_F(JtileTest, ReadingAPipeAndFlushingItLosesNothing) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "one\ntwo\n", 8), 8);
    close(p[1]);
    jtile *f = jtfdopen_fd(p[0], "r");
    ASSERT_NE(f, nullptr);
    char buf[16];
    ASSERT_NE(jtgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "one\n");
    EXPECT_EQ(jtflush(f), 0);  // cannot seek back: the read-ahead stays
    ASSERT_NE(jtgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "two\n");
    EXPECT_EQ(jtseek(f, 0, SEEK_SET), -1);
    EXPECT_EQ(jtclose(f), 0);
}

TEST_F(JtileTest, CommandOutputIsReadFromMemory) {
    struct Case {
        const char *cmd;
        std::string out;
    };
    const Case cases[] = {
        {"echo out; echo err >&2", "out\n"},
        {"echo only-err >&2; exit 3", "only-err\n"},
        // A child that fills its error pipe before writing its output does not block.
        {"head -c 1000000 /dev/zero | tr '\\0' e >&2; echo after", "after\n"},
        {"printf 'a\\r\\nb'", "a\nb"},
        {"true", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        jtile *f = jtopen_cmd(c.cmd, "r");
        ASSERT_NE(f, nullptr);
        std::string got;
        char buf[256];
        size_t n;
        while ((n = jtread(buf, 1, sizeof(buf), f)) > 0) got.append(buf, n);
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(jtwrite("x", 1, 1, f), 0u);
        EXPECT_EQ(jtclose(f), 0);
    }
    EXPECT_EQ(jtopen_cmd("echo x", "w"), nullptr);
    jtile *f = jtopen_cmd("printf 0123456789", "rb");
    EXPECT_EQ(jtsize(f), 10);
    EXPECT_EQ(jtseek(f, -3, SEEK_END), 0);
    EXPECT_EQ(jtgetc(f), '7');
    jtclose(f);
}

// ---- Reopening and the standard handles -------------------------------------------------

TEST_F(JtileTest, ReopenKeepsTheHandle) {
    put_file("first");
    jtile *f = jtopen_str("memory");
    char buf[16];
    jtile *g = jtreopen("/nonexistent/dir/x", "r", f);
    EXPECT_EQ(g, nullptr);
    ASSERT_NE(jtgets(buf, sizeof(buf), f), nullptr);  // f is still the old handle
    EXPECT_STREQ(buf, "memory");
    jtclose(f);
}

TEST_F(JtileTest, PlatformFilesOpenByNameWithTheirQueryCut) {
    put_file("\xEF\xBB\xBFline\r\n");
    jtile *f = jtopen((path_ + "?cp=936").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[16];
    ASSERT_NE(jtgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "line\n");
    EXPECT_GE(jtfileno(f), 0);
    EXPECT_EQ(jtsize(f), 9);
    EXPECT_EQ(jtclose(f), 0);
    EXPECT_EQ(jtopen((path_ + ".missing").c_str(), "r"), nullptr);
    f = jtopen(path_.c_str(), "a");
    EXPECT_EQ(jtputs("more", f), 0);
    EXPECT_EQ(jtclose(f), 0);
    EXPECT_EQ(file_bytes(), "\xEF\xBB\xBFline\r\nmore\n");
    f = jtopen(path_.c_str(), "w");
    EXPECT_EQ(jtclose(f), 0);
    EXPECT_EQ(file_bytes(), "");
}

TEST_F(JtileTest, ClosedStandardOutputIsReopened) {
    EXPECT_EQ(jtile_check_api(), 0);
    jtile *out = jt_stdout.load();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(jt_stdin.load(), nullptr);
    ASSERT_NE(jt_stderr.load(), nullptr);
    EXPECT_EQ(jtfileno(out), 1);
    EXPECT_EQ(jtclose(out), 0);
    EXPECT_EQ(jt_stdout.load(), nullptr);
    jtile_init_std_env();
    ASSERT_NE(jt_stdout.load(), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(jtprintf_out("%s-%d\n", "std", 1), 6);
    EXPECT_EQ(jtflush(jt_stdout), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "std-1\n");
    // The close took the platform's standard output with it: later tests (and this one run
    // again) get a fresh pair, and a fresh handle over it. The handle made here has written,
    // so its close syncs the descriptor, which fails where standard output is a pipe: its
    // result tells nothing here.
    jtclose(jt_stdout.load());
    os_file_exit_std_env();
    ASSERT_EQ(os_file_init_std_env(), 0);
    jtile_init_std_env();
}

// The platform may close its standard handles and open new ones under a live virtual handle:
// the virtual handle then fails instead of reaching a freed record, and finds the new one.
TEST_F(JtileTest, StandardHandlesFollowThePlatformHandles) {
    jtile *out = jt_stdout.load();
    ASSERT_NE(out, nullptr);
    os_file_exit_std_env();
    EXPECT_EQ(jtfileno(out), -1);
    EXPECT_EQ(jtputc('x', out), 'x');
    EXPECT_EQ(jtflush(out), -1);
    ASSERT_EQ(os_file_init_std_env(), 0);
    EXPECT_EQ(jtfileno(out), 1);
    testing::internal::CaptureStdout();
    jtclearerr(out);
    EXPECT_EQ(jtprintf_out("back\n"), 5);
    EXPECT_EQ(jtflush(out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "back\n");
    // The handle remembers the lost byte; a fresh one leaves no trace for later tests.
    EXPECT_EQ(jtclose(out), -1);
    jtile_init_std_env();
}

TEST_F(JtileTest, StandardHandleNamesAreClearedOnClose) {
    jtile *saved = jt_stdout.load();
    jtile *mine = jtopen_tmp();
    ASSERT_EQ(jtile_set_std_file(1, mine), 0);
    EXPECT_EQ(jtputs_out("out"), 0);
    EXPECT_EQ(jtprintf_out("%d", 7), 1);
    EXPECT_EQ(jtputchar('!'), '!');
    EXPECT_EQ(jtsize(mine), 6);
    EXPECT_EQ(jtclose(mine), 0);
    EXPECT_EQ(jt_stdout.load(), nullptr);
    EXPECT_EQ(jtputs_out("lost"), EOF);
    EXPECT_EQ(jtile_set_std_file(3, nullptr), -1);
    jtile_set_std_file(1, saved);
}

// ---- Hooks ------------------------------------------------------------------------------

// A cipher that adds the file position to each byte, so misplaced positions show.
void *xor_open(const char *alg, const char *key) {
    return strcmp(key, "bad") == 0 ? nullptr : os_strdup(alg);
}
void xor_close(void *ctx) {
    os_free(ctx);
}
void xor_data(void *, int dir, void *data, size_t len, int64_t pos) {
    auto *p = static_cast<uint8_t *>(data);
    for (size_t i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(p[i] + (dir ? 1 : -1) * static_cast<int>((pos + i) & 0xff));
}

// The provider is installed for good, so the checks run in a child process of their own.
void cipher_checks(jtile *f, const std::function<std::string()> &file_bytes) {
    EXPECT_EQ(jtile_crypt_open(f, "x", "k"), -1);  // no provider yet
    jtile_set_crypt_func(xor_open, xor_close, xor_data);
    EXPECT_EQ(jtile_crypt_open(f, "x", "bad"), -1);
    ASSERT_EQ(jtile_crypt_open(f, "x", "k"), 0);
    std::string plain(300, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 26);
    jtile_set_rw_bsize(64);
    EXPECT_EQ(jtwrite(plain.data(), 1, 10, f), 10u);
    EXPECT_EQ(jtwrite(plain.data() + 10, 1, 290, f), 290u);
    EXPECT_EQ(jtflush(f), 0);
    const std::string raw = file_bytes();
    ASSERT_EQ(raw.size(), 300u);
    for (size_t i = 0; i < raw.size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(raw[i]), static_cast<uint8_t>(plain[i] + i)) << i;
    EXPECT_EQ(jtseek(f, 5, SEEK_SET), 0);
    std::string back(295, '\0');
    EXPECT_EQ(jtread(back.data(), 1, back.size(), f), 295u);
    EXPECT_EQ(back, plain.substr(5));
    EXPECT_EQ(jtclose(f), 0);
    // Names that ask for it get a cipher context; one the provider refuses fails the open.
    jtile *m = jtopen_drv("text?alg=x&key=k", "r", jtile_get_drv(JTILE_DRV_MEM_TEXT));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(jtgetc(m), 't');      // byte 0 is shifted by 0
    EXPECT_EQ(jtgetc(m), 'e' - 1);  // deciphered on the way in
    jtclose(m);
    EXPECT_EQ(jtopen_drv("text?alg=x&key=bad", "r", jtile_get_drv(JTILE_DRV_MEM_TEXT)), nullptr);
}

TEST_F(JtileTest, CipherHookTransformsEveryDriverReadAndWrite) {
    jtile *f = open_fd(O_RDWR | O_TRUNC, "w+b");
    EXPECT_EXIT(
        {
            dup2(2, 1);  // failures of the child show in the death test's message
            cipher_checks(f, [this] { return file_bytes(); });
            exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    jtclose(f);
}

// A driver over in-memory texts that records the paths and flags it was asked to open.
std::vector<std::pair<std::string, int>> g_opened;
void *recording_open(void *, const char *path, int flags) {
    g_opened.emplace_back(path, flags);
    return jtile_get_drv(JTILE_DRV_MEM_TEXT)->open(nullptr, "text", flags);
}

TEST_F(JtileTest, QueryItemsOfTheNameReachTheDriver) {
    static jtile_drv rec = *jtile_get_drv(JTILE_DRV_MEM_TEXT);
    rec.open = recording_open;
    g_opened.clear();
    jtile *f = jtopen_drv("some/path?type=raw%20x&cp=936&other=1", "r", &rec);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(jtile_code_page(f), 936);
    jtclose(f);
    f = jtopen_drv("plain", "r", &rec);
    EXPECT_EQ(jtile_code_page(f), JTILE_CP_UTF8);
    jtclose(f);
    ASSERT_EQ(g_opened.size(), 2u);
    EXPECT_EQ(g_opened[0].first.substr(0, 14), "some/path?type");
    EXPECT_NE(g_opened[0].second & JTILE_O_TYPE, 0);
    EXPECT_EQ(g_opened[1].first, "plain");
    EXPECT_EQ(g_opened[1].second & JTILE_O_TYPE, 0);
    // A code page other than UTF-8 needs a converter, which this program does not have.
    f = jtopen_drv("x?cp=936", "r", &rec);
    char buf[16];
    jt_test::LogCapture log;
    EXPECT_EQ(jtgets_to_utf8(buf, sizeof(buf), f), nullptr);
    EXPECT_TRUE(log.has(LOG2_ERR, "str_iconv_to_utf8 failed"));
    jtclose(f);
}

TEST_F(JtileTest, NamesAskingForEncryptionAreRefusedWithoutACipher) {
    jt_test::LogCapture log;
    errno = 0;
    EXPECT_EQ(jtopen((path_ + "?alg=aes&key=s3cret").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_NE(log.lines()[0].text.find("asks for encryption"), std::string::npos);
    EXPECT_EQ(log.lines()[0].text.find("s3cret"), std::string::npos);  // the key is never shown
    static jtile_drv rec = *jtile_get_drv(JTILE_DRV_MEM_TEXT);
    rec.open = recording_open;
    g_opened.clear();
    EXPECT_EQ(jtopen_drv("x?key=k", "r", &rec), nullptr);
    EXPECT_TRUE(g_opened.empty());  // refused before anything was opened
    // An empty key asks for nothing.
    jtile *f = jtopen_drv("x?key=", "r", &rec);
    ASSERT_NE(f, nullptr);
    jtclose(f);
}

// An archive driver that serves every path inside a mounted volume as a text naming both.
struct fake_volume {
    std::string archive;
};
int g_mounts = 0;
void *fake_mount(const char *path) {
    if (strstr(path, "missing") != nullptr) return nullptr;
    ++g_mounts;
    return new fake_volume{path};
}
int fake_umount(void *vol) {
    --g_mounts;
    delete static_cast<fake_volume *>(vol);
    return 0;
}
void *fake_open(void *vol, const char *path, int flags) {
    if (strcmp(path, "none") == 0) return nullptr;
    const std::string text = static_cast<fake_volume *>(vol)->archive + "|" + path;
    return jtile_get_drv(JTILE_DRV_MEM_TEXT)->open(nullptr, text.c_str(), flags);
}

TEST_F(JtileTest, ArchivePathsGoThroughTheArchiveDriver) {
    jt_test::LogCapture log;
    EXPECT_EQ(jtopen("0:inner.txt", "r"), nullptr);
    EXPECT_TRUE(log.has(LOG2_ERR, "vol_idx=0 > max_vol_count=0")) << log.dump();

    const jtile_drv *mem = jtile_get_drv(JTILE_DRV_MEM_TEXT);
    static jtile_drv fake = *mem;
    fake.mount = fake_mount;
    fake.umount = fake_umount;
    fake.open = fake_open;
    jtile_vfs_set_drv(&fake);
    char buf[64];
    jtile *f = jtopen("/data/Pack.ZIP/dir/a.txt", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_mounts, 1);
    ASSERT_NE(jtgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "/data/Pack.ZIP|dir/a.txt");
    EXPECT_EQ(jtclose(f), 0);
    EXPECT_EQ(g_mounts, 0);  // the volume went with the handle

    EXPECT_EQ(jtopen("/data/x.7z\\none", "r"), nullptr);  // failed open: unmounted at once
    EXPECT_EQ(g_mounts, 0);

    char idx[4096];
    ASSERT_EQ(jtile_vfs_mount("/v.zip", idx), 0);
    EXPECT_STREQ(idx, "0");
    f = jtopen("0:in", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(jtgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "/v.zip|in");
    EXPECT_EQ(jtclose(f), 0);
    EXPECT_EQ(g_mounts, 1);  // a numbered volume belongs to whoever mounted it
    EXPECT_EQ(jtile_vfs_mount("/missing.zip", idx), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "mount [/missing.zip] error"));
    EXPECT_EQ(jtile_vfs_umount("7"), -1);
    EXPECT_EQ(jtile_vfs_umount("x"), -1);
    EXPECT_EQ(jtile_vfs_umount("0"), 0);
    EXPECT_EQ(g_mounts, 0);
    jtile_vfs_umount_all();
}

TEST(JtileDeathTest, BadHandlesAndHooksStop) {
    jtile_init();
    EXPECT_DEATH(jtclose(nullptr), "f!=NULL");
    EXPECT_DEATH(jtgetc(nullptr), "f!=NULL");
    EXPECT_DEATH(jtile_set_crypt_func(nullptr, xor_close, xor_data), "_o!=NULL");
    EXPECT_DEATH(jtile_vfs_set_drv(nullptr), "drv != NULL");
    static const jtile_drv no_mount{};
    EXPECT_DEATH(jtile_vfs_set_drv(&no_mount), "drv->mount != NULL");
}

// Handles opened, written and closed on several threads while another flushes them all.
TEST_F(JtileTest, HandlesOnSeveralThreads) {
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        while (!stop) jtflush(nullptr);
    });
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                jtile *f = jtopen_tmp();
                if (f == nullptr || jtprintf(f, "%d\n", i) < 0 || jtclose(f) != 0) ++failures;
            }
        });
    }
    for (auto &w : workers) w.join();
    stop = true;
    flusher.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
