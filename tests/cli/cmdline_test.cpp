// The jtdd operands: the options record they produce, and the command as a user runs it.
#include "opt/jtdd/dd_cmdline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "opt/jtdd/jtdd_version.h"
#include "support/file_fixture.h"
#include "support/net_peer.h"
#include "support/run_cmd.h"
#include "support/str_peer.h"

namespace {

using jt_test::run_cmd;

// Parses the operands into a fresh options record; returns the parser's result.
struct Parsed {
    int result;
    dd_options opt;
};

Parsed parse(std::vector<std::string> args) {
    std::vector<char *> argv{const_cast<char *>("jtdd")};
    for (auto &a : args) argv.push_back(a.data());
    Parsed p{};
    dd_options_init(&p.opt);
    p.result = dd_parse_operands(static_cast<int>(argv.size()), argv.data(), &p.opt);
    return p;
}

TEST(Operands, Defaults) {
    dd_options o;
    dd_options_init(&o);
    EXPECT_EQ(o.mode, DD_MODE_COPY);
    EXPECT_EQ(o.flags, 0x440000u);
    EXPECT_EQ(o.ibs, 0x200000);
    EXPECT_EQ(o.obs, 0x200000);
    EXPECT_EQ(o.retry_kind, 1);
    EXPECT_EQ(o.retry_delay_seconds, 5);
    EXPECT_EQ(o.retry_timeout_minutes, 1);
    EXPECT_EQ(o.disable_os_hibernate, 1);
    EXPECT_EQ(o.if_, nullptr);
    EXPECT_EQ(o.of, nullptr);
}

struct OperandCase {
    const char *name;
    std::vector<std::string> args;
    void (*check)(const dd_options &);
};

const OperandCase k_cases[] = {
    {"dashdash is skipped", {"--", "if=a", "of=b"},
     [](const dd_options &o) {
         EXPECT_STREQ(o.if_, "a");
         EXPECT_STREQ(o.of, "b");
     }},
    {"bs then obs", {"bs=1M", "obs=4k"},
     [](const dd_options &o) {
         EXPECT_EQ(o.ibs, 1 << 20);
         EXPECT_EQ(o.obs, 4096);
     }},
    {"obs then bs", {"obs=4k", "bs=1M"},
     [](const dd_options &o) {
         EXPECT_EQ(o.ibs, 1 << 20);
         EXPECT_EQ(o.obs, 1 << 20);
     }},
    {"iflag file clears input probing", {"iflag=file"},
     [](const dd_options &o) { EXPECT_EQ(o.flags, 0x400000u); }},
    {"iflag skip_bytes,file", {"iflag=skip_bytes,file"},
     [](const dd_options &o) { EXPECT_EQ(o.flags, 0x400000u | 0x10000u); }},
    {"oflag file,seek_bytes,direct", {"oflag=file,seek_bytes,direct"},
     [](const dd_options &o) { EXPECT_EQ(o.flags, 0x40000u | 0x100000u | 0x200000u); }},
    {"iflag direct,vss", {"iflag=direct,vss"},
     [](const dd_options &o) { EXPECT_EQ(o.flags, 0x440000u | 0x20000u | 0x80000u); }},
    {"offset in bytes", {"offset=4096"},
     [](const dd_options &o) {
         EXPECT_EQ(o.seek, 4096u);
         EXPECT_EQ(o.skip, 4096u);
         EXPECT_EQ(o.flags & 0x110000u, 0x110000u);
     }},
    {"conv words in list order", {"conv=notrunc,fsync", "conv=cal_force_local"},
     [](const dd_options &o) { EXPECT_EQ(o.flags, 0x440000u | 0x1 | 0x8 | 0x200); }},
    {"status words shift by 24", {"status=none,sha1"},
     [](const dd_options &o) { EXPECT_EQ(o.flags, 0x440000u | 0x1000000u | 0x8000000u); }},
    {"count sets its flag", {"count=3", "skip=2b", "seek=1kB"},
     [](const dd_options &o) {
         EXPECT_EQ(o.count, 3u);
         EXPECT_EQ(o.skip, 1024u);
         EXPECT_EQ(o.seek, 1000u);
         EXPECT_TRUE(o.flags & DD_F_COUNT);
     }},
    {"cool down with underscore", {"cool_down=30_5"},
     [](const dd_options &o) {
         EXPECT_EQ(o.cool_down_work_ms, 30 * 60000);
         EXPECT_EQ(o.cool_down_rest_ms, 5 * 60000);
     }},
    {"cool down in 64 bits", {"cool_down=100000-1"},
     [](const dd_options &o) { EXPECT_EQ(o.cool_down_work_ms, int64_t{100000} * 60000); }},
    {"diff bin then max count", {"diff_mode=bin", "diff_max_count=100"},
     [](const dd_options &o) {
         EXPECT_EQ(o.mode, DD_MODE_DIFF_BIN);
         EXPECT_EQ(o.diff_unit, 2);
         EXPECT_EQ(o.diff_max_count, 100);
         EXPECT_EQ(o.bs_count, 1024);
         EXPECT_EQ(o.mbs, 0x10000);
     }},
    {"max count then diff resets to 8", {"diff_max_count=100", "diff_mode=bs"},
     [](const dd_options &o) {
         EXPECT_EQ(o.mode, DD_MODE_DIFF);
         EXPECT_EQ(o.diff_unit, 4);
         EXPECT_EQ(o.diff_max_count, 8);
     }},
    {"negative max count", {"diff_max_count=-5"},
     [](const dd_options &o) { EXPECT_EQ(o.diff_max_count, 0); }},
    {"clear random", {"clear_mode=100"},
     [](const dd_options &o) {
         EXPECT_EQ(o.mode, DD_MODE_CLEAR);
         EXPECT_EQ(o.clear_value, 0x100);
     }},
    {"clear byte", {"clear_mode=ff"}, [](const dd_options &o) { EXPECT_EQ(o.clear_value, 0xff); }},
    {"hash mode", {"hash_mode=md5,psha1"},
     [](const dd_options &o) {
         EXPECT_EQ(o.mode, DD_MODE_HASH);
         EXPECT_EQ(o.hash_mode, 0x9u);
         EXPECT_EQ(o.bs_count, 32);
     }},
    {"bcount and sync", {"bcount_mode=u8", "sync_mode=auto"},
     [](const dd_options &o) {
         EXPECT_EQ(o.mode, DD_MODE_SYNC);
         EXPECT_EQ(o.bs_count, 1024);
     }},
    {"bs_count below one", {"bs_count=0"}, [](const dd_options &o) { EXPECT_EQ(o.bs_count, 1); }},
    {"bs_count negative", {"bs_count=-5"}, [](const dd_options &o) { EXPECT_EQ(o.bs_count, 1); }},
    {"integers with a sign and leading zeros",
     {"retry_open=+3", "bad_skip_sectors=007", "retry_delay_seconds=-1", "cool_down=0-0"},
     [](const dd_options &o) {
         EXPECT_EQ(o.retry_open, 3);
         EXPECT_EQ(o.bad_skip_sectors, 7);
         EXPECT_EQ(o.retry_delay_seconds, -1);
         EXPECT_EQ(o.cool_down_work_ms, 0);
     }},
    {"clear byte in upper case", {"clear_mode=0A"},
     [](const dd_options &o) { EXPECT_EQ(o.clear_value, 0xa); }},
    {"retry kinds", {"retry_timeout_minutes=9", "retry_open=3"},
     [](const dd_options &o) {
         EXPECT_EQ(o.retry_kind, 2);
         EXPECT_EQ(o.retry_open, 3);
         EXPECT_EQ(o.retry_timeout_minutes, 9);
     }},
    {"retry as the usage writes it", {"retry_timeout_minutes=9", "retry=4"},
     [](const dd_options &o) {
         EXPECT_EQ(o.retry_kind, 2);
         EXPECT_EQ(o.retry_open, 4);
     }},
    {"no retry by time", {"retry=4", "retry_timeout_minutes=0"},
     [](const dd_options &o) {
         EXPECT_EQ(o.retry_kind, 1);
         EXPECT_EQ(o.retry_timeout_minutes, 0);
     }},
    {"bad fill cut to 32", {"bad_fill_str=0123456789abcdef0123456789abcdefXYZ", "bad_retry_count=4"},
     [](const dd_options &o) {
         EXPECT_STREQ(o.bad_fill_str, "0123456789abcdef0123456789abcdef");
         EXPECT_EQ(o.bad_retry_count, 4);
     }},
    {"proxies and switches",
     {"proxy=office", "proxy_url=socks5://h:1080", "disable_os_hibernate=0", "disable_pack_transport=1",
      "disable_pack_ahead=1"},
     [](const dd_options &o) {
         EXPECT_STREQ(o.proxy, "office");
         EXPECT_STREQ(o.proxy_url, "socks5://h:1080");
         EXPECT_EQ(o.disable_os_hibernate, 0);
         EXPECT_EQ(o.disable_pack_transport, 1);
         EXPECT_EQ(o.disable_pack_ahead, 1);
     }},
    {"later if wins", {"if=a", "if=b"}, [](const dd_options &o) { EXPECT_STREQ(o.if_, "b"); }},
    {"value with equals sign", {"if=/x?a=b"}, [](const dd_options &o) { EXPECT_STREQ(o.if_, "/x?a=b"); }},
};

TEST(Operands, Table) {
    for (const auto &c : k_cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, 0);
        c.check(p.opt);
        dd_options_free(&p.opt);
    }
}

TEST(Operands, UsageCases) {
    const std::vector<std::vector<std::string>> bad = {
        {"if"}, {"bogus=1"}, {"-v", "if=x"}, {"cool_down=30"}, {"diff_mode=words"},
        {"hash_mode=md5|sha1"}, {"hash_mode="}, {"=x"},
        // Switches are 0 or 1: 256 would wrap to 0 in their 8-bit fields.
        {"disable_os_hibernate=256"}, {"disable_pack_transport=256"}, {"disable_os_hibernate=2"},
        {"disable_pack_transport=-1"}, {"disable_os_hibernate="}, {"disable_pack_transport=yes"},
        {"disable_pack_ahead=2"},
    };
    for (const auto &args : bad) {
        Parsed p = parse(args);
        EXPECT_EQ(p.result, -1) << args[0];
        dd_options_free(&p.opt);
    }
}

// The operands are only read: every argument stays as the user wrote it, also when one of
// them fails in its value and the usage text is due.
TEST(Operands, ArgumentsAreLeftAsWritten) {
    struct Case {
        std::vector<std::string> args;
        int result;
    };
    const Case cases[] = {
        {{"conv=sync,noerror", "cool_down=30_5", "if=a=b", "bs=4k", "diff_mode=bin"}, 0},
        {{"status=noxfer", "cool_down=1-2", "disable_os_hibernate=2"}, -1},
        {{"of=x", "diff_mode=other"}, -1},
        {{"iflag=file", "hash_mode=nosuch"}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> words = c.args;
        std::vector<char *> argv{const_cast<char *>("jtdd")};
        for (auto &w : words) argv.push_back(w.data());
        dd_options opt;
        dd_options_init(&opt);
        EXPECT_EQ(dd_parse_operands(static_cast<int>(argv.size()), argv.data(), &opt), c.result);
        EXPECT_EQ(words, c.args);
        dd_options_free(&opt);
    }
}

TEST(Operands, CommaFlagsGiveTheTextBack) {
    char text[] = "sync,noerror,resume";
    EXPECT_EQ(parse_comma_flags(text, k_dd_conv_words, "conv"), 0x2u | 0x4u | 0x20u);
    EXPECT_STREQ(text, "sync,noerror,resume");
}

TEST(Command, VersionAlone) {
    auto r = run_cmd(JTDD_PATH, {"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.7.7.0\n");
}

// Output that cannot be written is a failure, whether it is the version or the usage text,
// and whether the stream is full or closed.
TEST(Command, UnwritableOutputGivesStatusOne) {
    const char *const cases[] = {
        "-v > /dev/full",
        "-v >&-",
        "nonsense 2> /dev/full",
        "nonsense 2>&-",
        "--help > /dev/full",
        "-h >&-",
    };
    for (const char *c : cases) {
        EXPECT_EQ(run_cmd(std::string(JTDD_PATH) + " " + c), 1) << c;
    }
}

// The packed version comes from the same configured parts as the text.
TEST(Command, PackedVersionHoldsTheFourParts) {
    unsigned part[4] = {};
    ASSERT_EQ(sscanf(JTDD_VERSION, "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]), 4);
    EXPECT_EQ(JTDD_VERSION_ID, part[0] << 24 | part[1] << 16 | part[2] << 8 | part[3]);
    EXPECT_EQ(JTDD_VERSION_ID, 0x01070700u);
}

// The usage text comes after one line that names the operand it is printed for: the unknown
// keyword (or the whole argument without '='), or the argument whose value is refused, with
// logins masked and control bytes escaped.
TEST(Command, UsageTextByteForByte) {
    const std::string usage =
        jt_test::read_file(std::string(JT_SOURCE_DIR) + "/tests/cli/data/usage.txt");
    ASSERT_FALSE(usage.empty());
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    };
    const Case cases[] = {
        {{"-v", "if=x"}, "error: unknown operand [-v]\n"},
        {{"--help", "if=x"}, "error: unknown operand [--help]\n"},
        {{"nonsense"}, "error: unknown operand [nonsense]\n"},
        {{"if=x", "frob=1"}, "error: unknown operand [frob]\n"},
        {{"cool_down=30"}, "error: invalid value in [cool_down=30]\n"},
        {{"disable_os_hibernate=2", "bogus=1"}, "error: invalid value in [disable_os_hibernate=2]\n"},
        {{"iff=sftp://bob:secret@host/disk"}, "error: unknown operand [iff]\n"},
        {{"sftp://bob:secret@host/disk"}, "error: unknown operand [sftp://user:pwd@host/disk]\n"},
        {{"fr\x1b[2Job=1"}, "error: unknown operand [fr\\x1b[2Job]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = run_cmd(JTDD_PATH, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.reason + usage);
        EXPECT_EQ(r.out, "");
    }
}

// Asked for with --help or -h, the usage text is the answer: on the standard output, nothing
// on the standard error, status 0.
TEST(Command, HelpIsTheUsageOnTheStandardOutput) {
    const std::string usage =
        jt_test::read_file(std::string(JT_SOURCE_DIR) + "/tests/cli/data/usage.txt");
    ASSERT_FALSE(usage.empty());
    for (const char *arg : {"--help", "-h"}) {
        SCOPED_TRACE(arg);
        auto r = run_cmd(JTDD_PATH, {arg});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
}

// Every exit status that the usage text explains, the README explains in the same words.
TEST(Command, ExitStatusesOfTheUsageAreInTheReadme) {
    const std::string usage =
        jt_test::read_file(std::string(JT_SOURCE_DIR) + "/tests/cli/data/usage.txt");
    const std::string readme = jt_test::read_file(std::string(JT_SOURCE_DIR) + "/README.md");
    const size_t at = usage.find("exit status:\n");
    ASSERT_NE(at, std::string::npos);
    std::istringstream lines(usage.substr(at + 13));
    std::string line;
    int statuses = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.substr(0, 1), "\t") << line;
        if (line[1] != ' ') ++statuses;
        EXPECT_NE(readme.find("    " + line.substr(1) + "\n"), std::string::npos) << line;
    }
    EXPECT_EQ(statuses, 9);
}

TEST(Command, UnknownFlagWordIsOneCritLine) {
    auto r = run_cmd(JTDD_PATH, {"conv=noerror,bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: invalid arg [bogus] in [conv]\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << "no usage text for a bad flag word";
}

TEST(Command, BlockSizeBeyondItsFieldIsRefused) {
    for (const char *arg : {"bs=5G", "ibs=2G", "obs=3000000000", "mbs=8G"}) {
        auto r = run_cmd(JTDD_PATH, {arg});
        EXPECT_EQ(r.status, 1) << arg;
        EXPECT_NE(r.err.find("out of range"), std::string::npos) << r.err;
    }
}

// count, skip, seek and offset: a text the size parser cannot read would read as 0 and write
// over the start of the output; a text read in part ("2x3" as 2, "1M1" as 1M, "1.5" blocks as
// 1) would copy another amount or move the data. Both are refused and the output keeps its
// bytes. A written zero, with or without a suffix, is still 0; a fraction that makes whole
// bytes is a size.
TEST(Command, SizeTextsThatAreNoSizes) {
    jt_test::ScratchDir d;
    jt_test::write_file(d / "in", std::string(4096, 'n'));
    const std::string old(8192, 'o');
    struct Case {
        const char *arg;
        int status;
    };
    const Case cases[] = {
        {"seek=4KiB", 1}, {"seek=1Q", 1},    {"seek=-1", 1},    {"offset=abc", 1}, {"skip=+2", 1},
        {"count=", 1},    {"count=0x10", 1}, {"seek=.", 1},     {"seek=0", 0},     {"skip=0k", 0},
        {"count=00", 0},  {"offset=0.0", 0}, {"count=2x3", 1},  {"count=1M1", 1},  {"skip=1.5", 1},
        {"seek=1M1", 1},  {"seek=1.5", 1},   {"offset=8 ", 1},  {"bs=1.5", 1},     {"ibs=4x", 1},
        {"obs=1M1", 1},   {"bs=1.5k", 0},    {"count=0.5k", 0}, {"count=1e0", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        jt_test::write_file(d / "out", old);
        auto r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "out", "conv=notrunc", c.arg});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            EXPECT_NE(r.err.find(std::string("error: ") + c.arg + " is not a size"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(jt_test::read_file(d / "out") == old) << "the output was written";
        }
    }
}

// The integer operands are read whole too: "retry_open=abc" was taken as 0 and "bs_count=3x"
// as 3. A text that is no number, or one outside the field, is refused with the operand's
// name and status 1 before anything opens (the output keeps its bytes).
TEST(Command, IntegerTextsThatAreNoNumbers) {
    jt_test::ScratchDir d;
    jt_test::write_file(d / "in", std::string(4096, 'n'));
    const std::string old(8192, 'o');
    struct Case {
        const char *arg;
        const char *message;
    };
    const Case cases[] = {
        {"retry_open=abc", "error: retry_open=abc is not a number"},
        {"retry_open=", "error: retry_open= is not a number"},
        {"retry_open=2x", "error: retry_open=2x is not a number"},
        {"retry_open=4294967296", "error: retry_open=4294967296 out of range"},
        {"bad_skip_sectors=2k", "error: bad_skip_sectors=2k is not a number"},
        {"bad_retry_count=-", "error: bad_retry_count=- is not a number"},
        {"retry_timeout_minutes=1.5", "error: retry_timeout_minutes=1.5 is not a number"},
        {"retry_delay_seconds=5s", "error: retry_delay_seconds=5s is not a number"},
        {"retry_delay_seconds= 5", "error: retry_delay_seconds= 5 is not a number"},
        {"bs_count=3x", "error: bs_count=3x is not a number"},
        {"diff_max_count=ten", "error: diff_max_count=ten is not a number"},
        {"cool_down=1-x", "error: cool_down=1-x is not W-R in whole minutes"},
        {"cool_down=y_1", "error: cool_down=y_1 is not W-R in whole minutes"},
        {"cool_down=5--3", "error: cool_down=5--3 is not W-R in whole minutes"},
        {"clear_mode=0x10", "error: clear_mode=0x10 is not a hexadecimal number"},
        {"clear_mode=zz", "error: clear_mode=zz is not a hexadecimal number"},
        {"clear_mode=101", "error: clear_mode=101 out of range [0-100]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        jt_test::write_file(d / "out", old);
        auto r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "out", "conv=notrunc", c.arg});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("in_file=["), std::string::npos) << r.err;
        EXPECT_TRUE(jt_test::read_file(d / "out") == old) << "the output was written";
    }
}

// Numeric query values are read whole as well: "vol_idx=abc" read as 0 would hash or copy the
// whole disk where one partition was asked for. The open fails, naming the key and its value;
// a written 0 keeps its meaning (the whole disk).
TEST(Command, NumericQueryValuesAreReadWholeOrRefused) {
    jt_test::ScratchDir d;
    const std::string in = jt_test::random_string(8192, 11);
    jt_test::write_file(d / "in", in);
    struct Case {
        std::string in, out;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"?vol_idx=abc", "o1", 2, "url param vol_idx=abc invalid"},
        {"?vol_idx=1x", "o2", 2, "url param vol_idx=1x invalid"},
        {"?vol_idx=", "o3", 2, "url param vol_idx= invalid"},
        {"?vol_idx=4294967297", "o4", 2, "url param vol_idx=4294967297 invalid"},
        {"?sector_off=2s", "o5", 2, "url param sector_off=2s invalid"},
        {"", "o6.vmdk?pack_level=abc", 1, "pack_level=abc is not a deflate level"},
        {"", "o7.vmdk?pack_level=", 1, "pack_level= is not a deflate level"},
        {"?vol_idx=0", "o8", 0, "8192 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in + " " + c.out);
        auto r = run_cmd(JTDD_PATH, {"if=" + d / "in" + c.in, "of=" + d / c.out});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(jt_test::read_file(d / c.out), in);
        }
    }
}

// Character devices without an end read as streams (count= bounds them), and /dev/full takes
// the open and fails the first write as a full disk does.
TEST(Command, EndlessDevices) {
    jt_test::ScratchDir d;
    auto r = run_cmd(JTDD_PATH, {"if=/dev/urandom", "of=" + d / "x", "bs=1M", "count=4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jt_test::read_file(d / "x").size(), 4u << 20);
    EXPECT_NE(r.err.find("4+0 records in\n4+0 records out\n"), std::string::npos) << r.err;

    r = run_cmd(JTDD_PATH, {"if=/dev/zero", "of=/dev/full", "bs=64k", "count=4"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("writing '/dev/full' offset=0 len=65536 error: "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("open ["), std::string::npos) << r.err;
}

// A copy of jtdd in a directory of its own, so a "jtdd.ini" beside it affects no other test.
struct JtddWithIni {
    jt_test::ScratchDir dir;
    std::string exe = dir.file("jtdd");
    explicit JtddWithIni(const std::string &ini) {
        jt_test::write_file(exe, jt_test::read_file(JTDD_PATH));
        chmod(exe.c_str(), 0755);
        if (!ini.empty()) dir.put("jtdd.ini", ini);
    }
};

TEST(Command, IniBesideTheBinaryConfiguresTheLog) {
    const std::vector<std::string> env = {"JT_SH_DBG=1"};
    {
        // Defaults: debug lines on the console with time, thread id and function.
        JtddWithIni j("");
        auto r = run_cmd(j.exe, {"if=a"}, env);
        EXPECT_NE(r.err.find("main(): ver=[1.7.7.0] date=[2025-11-27]"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("main(): cmd=["), std::string::npos) << r.err;
    }
    {
        JtddWithIni j("[log]\nlevel = info\n");
        auto r = run_cmd(j.exe, {"if=a"}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("ver=[1.7.7.0]"), std::string::npos) << r.err;
    }
    {
        JtddWithIni j("[log]\nflags = file|no_colour\n");
        auto r = run_cmd(j.exe, {"if=a"}, env);
        const size_t at = r.err.find("[main.cpp:");
        ASSERT_NE(at, std::string::npos) << r.err;
        // The log's own lines are plain (the copy's messages have colours of their own).
        const std::string line = r.err.substr(r.err.rfind('\n', at) + 1,
                                              r.err.find('\n', at) - r.err.rfind('\n', at));
        EXPECT_EQ(line.find("\x1b["), std::string::npos) << "no colour wanted: " << line;
    }
}

// A name holding control bytes (a title sequence and a bell, colour, a raw and a UTF-8 CSI, a
// line break that would forge a line of its own) and bytes that are no UTF-8 reaches the
// console and the log file with those bytes escaped, in the copy's lines and in the logger's
// alike; its well-formed characters stay as they are.
TEST(Command, ControlBytesOfNamesAreShownEscaped) {
    jt_test::ScratchDir d;
    const std::string name = d /
                             "x\x1b]0;PWNED\x07\x1b[31mRED\x9b"
                             "2J\xc2\x9b"
                             "2J\r\nFAKE: line\xff\xfe\xc3(\xe2"
                             " caf\xc3\xa9";
    const std::string shown = d /
                              "x\\x1b]0;PWNED\\x07\\x1b[31mRED\\x9b2J\\u009b2J\\r\\nFAKE: "
                              "line\\xff\\xfe\\xc3(\\xe2 caf\xc3\xa9";
    JtddWithIni j("[log]\nfile_dir = logs\nfile = jtdd.log\n");
    auto r = run_cmd(j.exe, {"if=" + name, "of=/dev/null"}, {"JT_SH_DBG=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string log = jt_test::read_file(j.dir / "logs/jtdd.log");
    for (const std::string &text : {r.err, log}) {
        for (const char *raw :
             {"\x1b", "\x07", "\r", "\x9b", "\nFAKE", "\xff", "\xfe", "\xc3(", "\xe2 "})
            EXPECT_EQ(text.find(raw), std::string::npos) << jt_test::to_hex(raw) << " in " << text;
        // An argument holding a blank is kept in double quotes.
        EXPECT_NE(text.find("cmd=[" + std::string(j.exe) + " \"if=" + shown + "\" "),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(r.err.find("in_file=[" + shown + "] "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("open [" + shown + "] error: No such file or directory\n"),
              std::string::npos)
        << r.err;
}

TEST(Command, IniLogFileReceivesTheCommandsLines) {
    {
        JtddWithIni j("[log]\nfile_dir = logs\nfile = jtdd_${JT_TEST_RUN}.log\n");
        auto r = run_cmd(j.exe, {"if=a"}, {"JT_TEST_RUN=7"});
        EXPECT_EQ(r.status, 1);
        const std::string text = jt_test::read_file(j.dir / "logs/jtdd_7.log");
        EXPECT_NE(text.find(" DEBUG "), std::string::npos) << text;
        EXPECT_NE(text.find("main(): ver=[1.7.7.0] date=[2025-11-27]\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("main(): <== ret=1\n"), std::string::npos) << text;
    }
    {
        // Records instead of lines: one packet per logged line.
        JtddWithIni j("[log]\nfile_dir = logs\nfile = jtdd.pcap\n");
        auto r = run_cmd(j.exe, {"if=a"});
        EXPECT_EQ(r.status, 1);
        std::string out;
        ASSERT_EQ(run_cmd("tshark -r '" + j.dir / "logs/jtdd.pcap" +
                              "' -T fields -e frame.len 2>/dev/null | wc -l",
                          &out),
                  0);
        EXPECT_GE(std::stoi(out), 3);
        EXPECT_NE(jt_test::read_file(j.dir / "logs/jtdd.pcap").find("ver=[1.7.7.0]"),
                  std::string::npos);
    }
    {
        // A key cannot be honoured: the file stays empty and the user is told.
        JtddWithIni j("[log]\nfile_dir = logs\nfile = jtdd.log\nkey = s3cret\n");
        auto r = run_cmd(j.exe, {"if=a"});
        EXPECT_NE(r.err.find("log file key refused"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        EXPECT_EQ(jt_test::read_file(j.dir / "logs/jtdd.log"), "");
    }
}

// Start-up registers the network sinks: the ini's syslog target receives the lines, and the
// structured target is taken (jtdd flags none of its calls for it).
TEST(Command, IniSyslogTargetReceivesTheCommandsLines) {
    jt_test::UdpReceiver rx;
    const std::string port = std::to_string(rx.port());
    JtddWithIni j("[log]\ndebug = 1\nsyslog = udp://127.0.0.1:" + port +
                  "\nbsvlog = udp://127.0.0.1:" + port + "\n");
    auto r = run_cmd(j.exe, {"if=a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("log_net_open [udp://host:port/]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no sink for code"), std::string::npos) << r.err;
    std::string lines;
    // jtdd has ended: what it sent is waiting.
    for (std::string d; !(d = rx.next(100)).empty();) lines += d;
    EXPECT_NE(lines.find("main(): ver=[1.7.7.0] date=[2025-11-27]\n"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.rfind("<15>", 0), 0u) << lines;
}

// jtdd reading a FIFO, started as an ordinary user (nobody, when the test runs as root) so
// that the owner of its /proc entries tells whether it may be dumped. Once the FIFO opens for
// writing, jtdd has opened it for reading: its operands are parsed by then.
class FifoRun {
  public:
    FifoRun(const std::string &fifo, const std::vector<std::string> &args) {
        pid_ = fork();
        if (pid_ == 0) {
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                 setresuid(65534, 65534, 65534) != 0))
                _exit(126);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<std::string> words = args;
            std::vector<char *> argv{const_cast<char *>(JTDD_PATH)};
            for (auto &w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(JTDD_PATH, argv.data());
            _exit(127);
        }
        while ((fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(10000);
        }
    }
    ~FifoRun() { finish(); }
    FifoRun(const FifoRun &) = delete;
    FifoRun &operator=(const FifoRun &) = delete;

    bool running() const { return pid_ > 0; }
    std::string proc(const char *entry) const {
        return jt_test::read_file("/proc/" + std::to_string(pid_) + "/" + entry);
    }
    // The owner of its environment: root for a process that may not be dumped.
    uid_t proc_owner() const {
        struct stat st {};
        return stat(("/proc/" + std::to_string(pid_) + "/environ").c_str(), &st) == 0 ? st.st_uid
                                                                                      : -1;
    }
    // Feeds the input its bytes and waits for the end: the exit status.
    int finish(const std::string &data = {}) {
        if (pid_ <= 0) return -1;
        if (fd_ >= 0) {
            fcntl(fd_, F_SETFL, 0);
            [[maybe_unused]] const ssize_t n = write(fd_, data.data(), data.size());
            close(fd_);
            fd_ = -1;
        }
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Passwords, keys and logins leave the process list once the operands are read: every local
// user can read /proc/PID/cmdline for the whole run. The parts go byte for byte (the rest of
// each argument stays), and a process that holds such a secret may not be dumped or read by
// another process of its user, which shows as its /proc entries belonging to root.
TEST(Command, SecretsLeaveTheProcessList) {
    jt_test::ScratchDir d;
    chmod(d.path().c_str(), 0777);
    ASSERT_EQ(mkfifo((d / "in").c_str(), 0666), 0);
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::vector<std::string> args = {
        "if=http://webuser:S3cretPW@127.0.0.1:9/x", "if=" + d / "in",
        "of=" + d / "enc.bin?alg=aes&key=" + key, "proxy_url=socks5://pxuser:PxS3cret@127.0.0.1:1",
        "bs=64k"};
    const std::string data = jt_test::random_string(3 << 16, 21);
    {
        FifoRun run(d / "in", args);
        ASSERT_TRUE(run.running());
        const std::string cmdline = run.proc("cmdline");
        for (const char *secret : {"webuser", "S3cretPW", "00112233", "pxuser", "PxS3cret"})
            EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret << " in " << cmdline;
        for (const char *kept : {"if=http://****************@127.0.0.1:9/x",
                                 "of=", "enc.bin?alg=aes&key=****", "proxy_url=****", "bs=64k"})
            EXPECT_NE(cmdline.find(kept), std::string::npos) << kept << " not in " << cmdline;
        EXPECT_EQ(std::count(cmdline.begin(), cmdline.end(), '\0'), 6);
        const std::string status = run.proc("status");
        EXPECT_EQ(status.find("Uid:\t0\t"), std::string::npos) << "jtdd must not run as root";
        EXPECT_EQ(run.proc_owner(), 0u) << "a process holding a key must not be dumpable";
        EXPECT_EQ(run.finish(data), 0);
    }
    // The same run without secrets stays an ordinary process.
    {
        FifoRun run(d / "in", {"if=" + d / "in", "of=" + d / "plain", "bs=64k"});
        ASSERT_TRUE(run.running());
        EXPECT_NE(run.proc_owner(), 0u);
        EXPECT_EQ(run.finish(data), 0);
    }
    EXPECT_EQ(jt_test::read_file(d / "plain"), data);
    EXPECT_EQ(jt_test::read_file(d / "enc.bin").size(), data.size());
    EXPECT_NE(jt_test::read_file(d / "enc.bin"), data);
}

TEST(Command, KeptCommandLineIsMasked) {
    auto r = run_cmd(JTDD_PATH,
                     {"if=jtp://alice:s3cret@host/disk?key=00112233", "of=/dev/null",
                      "if=jtp://bob:pa@ss@host/disk", "of=///carol:Pw3@srv1/x",
                      "of=http:\\\\dave:Pw4@host\\x"},
                     {"JT_SH_DBG=1"});
    EXPECT_NE(r.err.find("cmd=["), std::string::npos) << r.err;
    for (const char *secret : {"alice", "s3cret", "00112233", "bob", "pa@", "ss@", "carol", "Pw3",
                               "dave", "Pw4"})
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in " << r.err;
}

}  // namespace
