// The small file log: time prefix, file mode, the cut to the newer half, appends after a cut,
// the reopen after a stream error, and entries of several threads.
#include "liblog/flog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/c_ptr.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"

namespace {

using jt_test::read_file;
using jt_test::write_file;
using flog_ptr = c_ptr<flog, flog_close>;

flog_ptr open_log(const std::string &path, uint32_t max_size, uint32_t flags = 0) {
    const flog_opt opt{max_size, flags};
    return flog_ptr(flog_open(path.c_str(), &opt));
}

int put(flog *f, const std::string &text) {
    return flog_write_locked(f, text.data(), text.size());
}

// What the file holds after appending text to model under the cap.
void model_append(std::string &model, const std::string &text, size_t cap) {
    model += text;
    if (cap == 0 || model.size() < cap) return;
    const std::string half = model.substr(model.size() - cap / 2);
    const size_t nl = half.find('\n');
    model = nl == std::string::npos ? half : half.substr(nl + 1);
}

class FlogTest : public ::testing::Test {
  protected:
    jt_test::ScratchDir dir_;
    std::string path_ = dir_ / "login.log";
};

TEST_F(FlogTest, TimePrefixOnlyWithItsFlag) {
    {
        auto f = open_log(path_, 0, FLOG_F_TIME);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(flog_printf(f.get(), "\t%s\t%d\n", "warn", 7), 0);
    }
    const std::string text = read_file(path_);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \twarn\t7\n)")))
        << text;
    {
        auto f = open_log(path_, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(flog_printf(f.get(), "plain\n"), 0);
    }
    EXPECT_EQ(read_file(path_), text + "plain\n");
}

TEST_F(FlogTest, PrintfCutsAnEntryTo4095Bytes) {
    auto f = open_log(path_, 0);
    ASSERT_NE(f, nullptr);
    const std::string big(5000, 'x');
    EXPECT_EQ(flog_printf(f.get(), "%s", big.c_str()), 0);
    EXPECT_EQ(read_file(path_), big.substr(0, FLOG_LINE_SIZE - 1));
}

// The login log names users and addresses: only its owner may read it, whatever the umask.
TEST_F(FlogTest, NewFileIsOwnerOnlyWhateverTheUmask) {
    for (const mode_t mask : {0000, 0022, 0277}) {
        SCOPED_TRACE(mask);
        const std::string path = dir_ / ("m" + std::to_string(mask));
        const mode_t old = umask(mask);
        auto f = open_log(path, 0);
        umask(old);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(jt_test::file_mode(path), 0600);
        EXPECT_EQ(put(f.get(), "x\n"), 0);
    }
    // An existing file keeps its mode and its lines.
    write_file(path_, "old\n");
    chmod(path_.c_str(), 0640);
    auto f = open_log(path_, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(put(f.get(), "new\n"), 0);
    EXPECT_EQ(jt_test::file_mode(path_), 0640);
    EXPECT_EQ(read_file(path_), "old\nnew\n");
}

// Entries of different lengths, some without a newline, under caps that cut often: after each
// write the file is what the rule gives, never at or above the cap.
TEST_F(FlogTest, CapKeepsTheNewerHalfFromALineStart) {
    struct Case {
        const char *name;
        uint32_t cap;
        std::vector<std::string> entries;
    };
    std::vector<std::string> lines;
    for (int i = 0; i < 60; ++i)
        lines.push_back("line " + std::to_string(i) + " " + std::string(i % 37, 'a' + i % 26) +
                        "\n");
    const std::vector<Case> cases = {
        {"lines_cap_1000", 1000, lines},
        {"lines_cap_333", 333, lines},
        // A newer half without a newline is written back whole.
        {"half_without_newline", 1000, {std::string(300, 'a') + "\n", std::string(800, 'b')}},
        // The only newline is the half's last byte: nothing after it is kept.
        {"newline_at_the_end", 1000, {std::string(600, 'a'), std::string(499, 'b') + "\n"}},
        {"entry_over_the_cap", 100, {"x\n", std::string(250, 'c') + "\n" + std::string(30, 'd')}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ / c.name;
        auto f = open_log(path, c.cap);
        ASSERT_NE(f, nullptr);
        std::string model;
        bool cut = false;
        for (const std::string &e : c.entries) {
            ASSERT_EQ(put(f.get(), e), 0);
            const size_t before = model.size() + e.size();
            model_append(model, e, c.cap);
            ASSERT_EQ(read_file(path), model);
            EXPECT_LT(model.size(), c.cap);
            if (model.size() < before) {
                cut = true;
                EXPECT_LE(model.size(), c.cap / 2);
                if (c.entries == lines) {
                    EXPECT_EQ(model.rfind("line ", 0), 0u) << model;
                }
            }
        }
        EXPECT_TRUE(cut);
    }
}

// After a cut the log appends again: an entry lands after what another writer appended in
// the meantime instead of over it.
TEST_F(FlogTest, AppendsAfterACutLandAtTheEnd) {
    auto f = open_log(path_, 200);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(put(f.get(), std::string(150, 'a') + "\n"), 0);
    ASSERT_EQ(put(f.get(), std::string(60, 'b') + "\n"), 0);
    const std::string after_cut = read_file(path_);
    ASSERT_LT(after_cut.size(), 100u);
    {
        FILE *other = fopen(path_.c_str(), "a");
        ASSERT_NE(other, nullptr);
        fputs("other writer\n", other);
        fclose(other);
    }
    ASSERT_EQ(put(f.get(), "mine\n"), 0);
    EXPECT_EQ(read_file(path_), after_cut + "other writer\nmine\n");
}

TEST_F(FlogTest, StreamErrorReopensThePath) {
    auto f = open_log(path_, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(put(f.get(), "one\n"), 0);
    // A stream that refuses writes stands for one that broke.
    fclose(f->fp);
    f->fp = fopen(path_.c_str(), "r");
    ASSERT_NE(f->fp, nullptr);
    EXPECT_EQ(put(f.get(), "two\n"), 0);
    EXPECT_EQ(put(f.get(), "three\n"), 0);
    EXPECT_EQ(read_file(path_), "one\ntwo\nthree\n");

    // Removed while open: the entries go to the unlinked file, the path stays absent.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(put(f.get(), "lost\n"), 0);
    EXPECT_EQ(jt_test::file_mode(path_), -1);

    // A second failure after the reopen gives -1 and is kept as the last result.
    auto full = open_log("/dev/full", 0);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(put(full.get(), "x\n"), -1);
    EXPECT_EQ(full->last_ret, -1);
    EXPECT_EQ(flog_write(full.get(), "x\n", 2), -1);
}

TEST_F(FlogTest, MissingArgumentsAndUnopenablePaths) {
    EXPECT_EQ(flog_write_locked(nullptr, "x", 1), -1);
    EXPECT_EQ(flog_write(nullptr, "x", 1), -1);
    EXPECT_EQ(flog_printf(nullptr, "x"), -1);
    EXPECT_EQ(flog_close(nullptr), -1);
    const flog_opt opt{0, 0};
    EXPECT_EQ(flog_open(nullptr, &opt), nullptr);
    EXPECT_EQ(flog_open(path_.c_str(), nullptr), nullptr);

    jt_test::ScopedLogLevel level(LOG2_DBG);
    jt_test::LogCapture log;
    const std::string missing = dir_ / "no/such/dir.log";
    EXPECT_EQ(open_log(missing, 0), nullptr);
    EXPECT_TRUE(log.has(LOG2_DBG, "fopen " + missing + " error: No such file or directory"))
        << log.dump();
}

// Four threads, each with its own fill byte, under a cap that cuts many times: every line is
// one whole entry with its time prefix.
TEST_F(FlogTest, EntriesOfFourThreadsDoNotInterleave) {
    auto f = open_log(path_, 20000, FLOG_F_TIME);
    ASSERT_NE(f, nullptr);
    constexpr int k_threads = 4, k_entries = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&f, t] {
            const std::string body(150 + 40 * t, static_cast<char>('a' + t));
            for (int i = 0; i < k_entries; ++i) flog_printf(f.get(), "T%d %s\n", t, body.c_str());
        });
    }
    for (auto &th : threads) th.join();
    f.reset();
    const std::string text = read_file(path_);
    const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d T([0-3]) (a+|b+|c+|d+))");
    size_t pos = 0, count = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "unterminated tail";
        const std::string line = text.substr(pos, nl - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        const int t = m[1].str()[0] - '0';
        EXPECT_EQ(m[2].str(), std::string(150 + 40 * t, static_cast<char>('a' + t)));
        pos = nl + 1;
        ++count;
    }
    EXPECT_GT(count, 20u);
}

}  // namespace
