// The jtdd operands: the options record they produce, and the command as a user runs it.
#include "opt/jtdd/dd_cmdline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/tframe/file_hash.h"
#include "opt/jtdd/jtdd_version.h"
#include "support/file_fixture.h"
#include "support/net_peer.h"
#include "support/peer_run.h"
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
    {"diff bs brings its defaults", {"diff_mode=bs"},
     [](const dd_options &o) {
         EXPECT_EQ(o.mode, DD_MODE_DIFF);
         EXPECT_EQ(o.diff_unit, 4);
         EXPECT_EQ(o.diff_max_count, 8);
         EXPECT_EQ(o.hash_mode, 0u);
     }},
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
    {"bcount", {"bcount_mode=u8"},
     [](const dd_options &o) {
         EXPECT_EQ(o.mode, DD_MODE_BCOUNT);
         EXPECT_EQ(o.bs_count, 32);
     }},
    {"sync", {"sync_mode=auto"},
     [](const dd_options &o) {
         EXPECT_EQ(o.mode, DD_MODE_SYNC);
         EXPECT_EQ(o.bs_count, 1024);
         EXPECT_EQ(o.mbs, 0x10000);
     }},
    {"bs_count at its ends", {"bs_count=1", "diff_max_count=8192"},
     [](const dd_options &o) {
         EXPECT_EQ(o.bs_count, 1);
         EXPECT_EQ(o.diff_max_count, 8192);
     }},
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

// A mode's defaults come first and the operands the user wrote go over them, wherever they
// stand: a mode operand after mbs= or bs_count= once reset them (diff_mode=byte after mbs=512
// failed on a block size the user never wrote). Each set is parsed in its order and reversed,
// and both give the same record with the values the user wrote.
TEST(Operands, ModeDefaultsGiveWayToTheUsersOperandsInAnyOrder) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        void (*check)(const dd_options &);
    };
    const Case cases[] = {
        {"diff with its block sizes", {"bs=512", "mbs=512", "diff_mode=byte"},
         [](const dd_options &o) {
             EXPECT_EQ(o.mode, DD_MODE_DIFF);
             EXPECT_EQ(o.mbs, 512);
             EXPECT_EQ(o.bs_count, 1024);
         }},
        {"hash with its batch", {"bs_count=7", "hash_mode=md5"},
         [](const dd_options &o) {
             EXPECT_EQ(o.mode, DD_MODE_HASH);
             EXPECT_EQ(o.bs_count, 7);
         }},
        {"diff with its list", {"diff_max_count=100", "diff_mode=bs"},
         [](const dd_options &o) { EXPECT_EQ(o.diff_max_count, 100); }},
        {"sync by the digest named", {"hash_mode=psha256", "sync_mode=auto", "mbs=4k"},
         [](const dd_options &o) {
             EXPECT_EQ(o.mode, DD_MODE_SYNC);
             EXPECT_EQ(o.hash_mode, uint32_t{HASH_MODE_PSHA256});
             EXPECT_EQ(o.mbs, 4096);
         }},
        {"diff bin by the digest named", {"hash_mode=pxxh3", "diff_mode=bin", "bs_count=3"},
         [](const dd_options &o) {
             EXPECT_EQ(o.mode, DD_MODE_DIFF_BIN);
             EXPECT_EQ(o.hash_mode, uint32_t{HASH_MODE_PXXH3});
             EXPECT_EQ(o.bs_count, 3);
         }},
        {"offset in blocks", {"offset=3", "conv=off_blocks"},
         [](const dd_options &o) {
             EXPECT_EQ(o.skip, 3u);
             EXPECT_EQ(o.flags & (DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES), 0u);
         }},
        {"offset in bytes", {"offset=3", "bs=4k"},
         [](const dd_options &o) {
             EXPECT_EQ(o.flags & (DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES),
                       DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES);
         }},
        // conv=off_blocks is offset='s unit alone: skip_bytes and seek_bytes keep theirs.
        {"skip in bytes beside off_blocks", {"iflag=skip_bytes", "skip=10", "conv=off_blocks"},
         [](const dd_options &o) {
             EXPECT_EQ(o.flags & (DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES), DD_IFLAG_SKIP_BYTES);
         }},
        {"seek in bytes beside off_blocks", {"oflag=seek_bytes", "seek=10", "conv=off_blocks"},
         [](const dd_options &o) {
             EXPECT_EQ(o.flags & (DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES), DD_OFLAG_SEEK_BYTES);
         }},
        // The default batch fits the 32-bit step; one the user wrote is kept as written.
        {"hash default batch of a large block", {"bs=64M", "hash_mode=md5"},
         [](const dd_options &o) { EXPECT_EQ(o.bs_count, 31); }},
        {"hash batch written", {"bs=64M", "hash_mode=md5", "bs_count=40"},
         [](const dd_options &o) { EXPECT_EQ(o.bs_count, 40); }},
        {"sync default batch of a large digest block", {"mbs=4M", "sync_mode=auto", "bs=4M"},
         [](const dd_options &o) { EXPECT_EQ(o.bs_count, 511); }},
        {"bcount default batch of the largest block", {"bcount_mode=1", "bs=2147483647"},
         [](const dd_options &o) { EXPECT_EQ(o.bs_count, 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reversed(c.args.rbegin(), c.args.rend());
        Parsed a = parse(c.args);
        Parsed b = parse(reversed);
        ASSERT_EQ(a.result, 0);
        ASSERT_EQ(b.result, 0);
        c.check(a.opt);
        c.check(b.opt);
        EXPECT_EQ(memcmp(&a.opt, &b.opt, sizeof(dd_options)), 0) << "the order changed the record";
        dd_options_free(&a.opt);
        dd_options_free(&b.opt);
    }
}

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
        {"hash_mode=md5|sha1"}, {"hash_mode="}, {"hash_mode=md5,sha265"}, {"=x"},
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

// Sizes are read as dd reads them: whole, exactly in 64 bits, one suffix a number and products
// only through 'x'. A text the parser cannot read would read as 0 and write over the start of
// the output; one read in part ("1M1" as 1M), through a double ("1.5k", "1e3", a value above
// 2^53 rounded) or with stacked suffixes ("1kb" as 1024 x 512) would copy another amount or
// move the data. They are refused as dd refuses them ("invalid number"), offsets and counts
// beyond the signed 64 bits of an offset as "Value too large", and the output keeps its
// bytes. A written zero, with or without a suffix, is still 0.
TEST(Command, SizeTextsThatAreNoSizes) {
    jt_test::ScratchDir d;
    jt_test::write_file(d / "in", std::string(4096, 'n'));
    const std::string old(8192, 'o');
    constexpr const char *invalid = "invalid number";
    constexpr const char *large = "Value too large for defined data type";
    struct Case {
        const char *arg;
        const char *refusal;  // null: accepted
    };
    const Case cases[] = {
        {"seek=4KiB", invalid},
        {"seek=1Q", invalid},
        {"seek=-1", invalid},
        {"offset=abc", invalid},
        {"skip=+2", invalid},
        {"count=", invalid},
        {"count=0x10", invalid},
        {"seek=.", invalid},
        {"count=1M1", invalid},
        {"skip=1.5", invalid},
        {"seek=1.5", invalid},
        {"offset=8 ", invalid},
        {"bs=1.5", invalid},
        {"ibs=4x", invalid},
        {"obs=1M1", invalid},
        {"bs=1.5k", invalid},
        {"bs=1e3", invalid},
        {"count=0.5k", invalid},
        {"count=1e0", invalid},
        {"offset=0.0", invalid},
        {"count=1kb", invalid},
        {"count=1Mb", invalid},
        {"count=1bk", invalid},
        {"count=1kk", invalid},
        {"count=3bb", invalid},
        {"bs=1kb", invalid},
        {"skip=1e19", invalid},
        {"skip=9223372036854775808", large},
        {"seek=18446744073709551616", large},
        {"count=8Px1024", large},
        {"offset=99999999999999999999", large},
        {"seek=0", nullptr},
        {"skip=0k", nullptr},
        {"count=00", nullptr},
        {"count=2x2", nullptr},
        {"bs=1kx2", nullptr},
    };
    // Each case has an output of its own: the runs go side by side.
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string out = d / ("out" + std::to_string(i));
        jt_test::write_file(out, old);
        runs.push_back({"if=" + d / "in", "of=" + out, "conv=notrunc", cases[i].arg});
    }
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const jt_test::CmdResult &r = results[i];
        SCOPED_TRACE(c.arg);
        if (c.refusal == nullptr) {
            EXPECT_NE(r.status, 1) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("error: ") + c.arg + ": " + c.refusal), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("in_file=["), std::string::npos) << r.err;
        EXPECT_TRUE(jt_test::read_file(d / ("out" + std::to_string(i))) == old)
            << "the output was written";
    }
}

// Offsets are exact integers up to the last byte of the largest file: sizes once went through a
// double, so skip=2^53+1 read the byte before it and seek=2^53+3 wrote the one after it. A
// sparse file of 2^63 - 1 bytes (tmpfs holds one) with marks beside 2^53 and at its end is read
// and written by jtdd and by GNU dd with the same operands.
TEST(Command, OffsetsAreExactUpToTheLargestFile) {
    jt_test::ScratchDir d("/dev/shm");
    const std::string big = d / "big";
    {
        const int fd = ::open(big.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, INT64_MAX), 0) << "a tmpfs file of 2^63 - 1 bytes";
        ASSERT_EQ(::pwrite(fd, "ABCD", 4, int64_t{1} << 53), 4);
        ASSERT_EQ(::pwrite(fd, "01234567", 8, INT64_MAX - 8), 8);
        ::close(fd);
    }
    struct Case {
        std::vector<std::string> args;
        std::string want;  // the bytes read
        int status;
        bool peer = true;  // GNU dd reads them too
    };
    const Case cases[] = {
        {{"bs=1", "skip=9007199254740993", "count=1"}, "B", 0},
        {{"bs=1", "skip=9007199254740995", "count=2"}, std::string("D\0", 2), 0},
        {{"bs=2", "iflag=skip_bytes", "skip=9007199254740994", "count=1"}, "CD", 0},
        {{"bs=3", "skip=3002399751580331", "count=1"}, "BCD", 0},  // blocks to 2^53 + 1
        {{"bs=1", "skip=9223372036854775799"}, "01234567", 0},
        // GNU dd asks for a whole block there, which the kernel refuses as its end would pass
        // 2^63 - 1; jtdd asks for what the file still holds.
        {{"bs=4096", "iflag=skip_bytes", "skip=9223372036854775803"}, "4567", 0, false},
        {{"bs=1", "skip=9223372036854775807"}, "", 7},
    };
    // The reads go side by side.
    std::vector<std::vector<std::string>> runs;
    for (const Case &c : cases) {
        runs.push_back(c.args);
        runs.back().push_back("if=" + big);
        runs.back().push_back("status=none");
    }
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const jt_test::CmdResult &r = results[i];
        std::string line;
        for (const std::string &a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.want);
        if (c.status == 0 && c.peer) {
            EXPECT_EQ(jt_test::peer_output("dd if=" + big + line + " status=none 2>/dev/null"),
                      c.want);
        }
    }
    // Writes land on the byte named, as dd's do.
    jt_test::write_file(d / "z", "Z");
    auto w = run_cmd(JTDD_PATH, {"if=" + d / "z", "of=" + big, "bs=1", "seek=9007199254740995",
                                 "conv=notrunc", "status=none"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(jt_test::peer_output("dd if=" + big + " bs=1 skip=9007199254740992 count=4 status=none"),
              "ABCZ");
    w = run_cmd(JTDD_PATH, {"if=" + d / "z", "of=" + big, "bs=1", "seek=9223372036854775806",
                            "conv=notrunc", "status=none"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(jt_test::peer_output("dd if=" + big + " bs=1 skip=9223372036854775805 status=none"),
              "6Z");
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

// Operands outside the ranges the usage text gives, digests that do not exist and operands that
// contradict each other are refused before anything opens, naming what is wrong: taken as
// they came, "md5,sha265" hashed MD5 alone, bs_count=0 ran as 1, and "offset=0 skip=3" read
// from another byte than either operand says.
TEST(Command, OperandsOutsideTheirRangeOrAtOddsAreRefused) {
    jt_test::ScratchDir d;
    jt_test::write_file(d / "in", std::string(4096, 'n'));
    const std::string old(8192, 'o');
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"hash_mode=md5,sha265"}, "error: invalid arg [sha265] in [hash_mode]"},
        {{"hash_mode=md5,"}, "error: invalid arg [] in [hash_mode]"},
        {{"hash_mode=MD5"}, "error: invalid arg [MD5] in [hash_mode]"},
        {{"diff_mode=bs", "hash_mode=pmd5,psha"}, "error: invalid arg [psha] in [hash_mode]"},
        {{"bs_count=0"}, "error: bs_count=0 out of range [1-4096]"},
        {{"bs_count=-5", "hash_mode=md5"}, "error: bs_count=-5 out of range [1-4096]"},
        {{"bs_count=4097", "sync_mode=auto"}, "error: bs_count=4097 out of range [1-4096]"},
        {{"diff_mode=bin", "diff_max_count=0"}, "error: diff_max_count=0 out of range [1-8192]"},
        {{"diff_max_count=-5"}, "error: diff_max_count=-5 out of range [1-8192]"},
        {{"diff_max_count=8193"}, "error: diff_max_count=8193 out of range [1-8192]"},
        {{"offset=0", "skip=3"}, "error: offset= and skip= both say where the copy starts"},
        {{"seek=1", "offset=1", "conv=off_blocks"},
         "error: offset= and seek= both say where the copy starts"},
        {{"clear_mode=00", "hash_mode=md5"}, "error: hash_mode= and clear_mode= ask for two modes"},
        {{"bcount_mode=1", "hash_mode=md5"}, "error: hash_mode= and bcount_mode= ask for two modes"},
        {{"diff_mode=bin", "sync_mode=auto"}, "error: diff_mode= and sync_mode= ask for two modes"},
        {{"sync_mode=1", "clear_mode=ff"}, "error: sync_mode= and clear_mode= ask for two modes"},
    };
    // Each case has an output of its own: the runs go side by side.
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string out = d / ("out" + std::to_string(i));
        jt_test::write_file(out, old);
        runs.push_back({"if=" + d / "in", "of=" + out, "conv=notrunc"});
        runs.back().insert(runs.back().end(), cases[i].args.begin(), cases[i].args.end());
    }
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const jt_test::CmdResult &r = results[i];
        SCOPED_TRACE(runs[i].back());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(cases[i].message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("in_file=["), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(jt_test::read_file(d / ("out" + std::to_string(i))) == old)
            << "the output was written";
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
// the open and fails the first write as a full disk does: a failed write (status 4).
TEST(Command, EndlessDevices) {
    jt_test::ScratchDir d;
    auto r = run_cmd(JTDD_PATH, {"if=/dev/urandom", "of=" + d / "x", "bs=1M", "count=4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jt_test::read_file(d / "x").size(), 4u << 20);
    EXPECT_NE(r.err.find("4+0 records in\n4+0 records out\n"), std::string::npos) << r.err;

    r = run_cmd(JTDD_PATH, {"if=/dev/zero", "of=/dev/full", "bs=64k", "count=4"});
    EXPECT_EQ(r.status, 4) << r.err;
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

// "jtdd.ini" as a user writes it, with every kind of mistake: each wrong value gets one line
// naming the file, the section and the key and saying what is used instead, so does a line that
// is none of an ini's kinds, the lines after a long one are read, and the run itself goes on
// (status 0) with what was used.
TEST(Command, IniWrongValuesAreNamedAndTheRunGoesOn) {
    jt_test::ScratchDir d;
    jt_test::write_file(d / "in", std::string(5000, 'x'));
    struct Case {
        const char *key;
        const char *value;
        const char *says;
    };
    const Case cases[] = {
        {"level", "bogus", "not a level (verb|dbg|info|noti|warn|err|crit); the level stays dbg"},
        {"flags", "time|zzz",
         "zzz is no word of the line format (no_colour, time, time_ms, func, tid, tid_name, "
         "file); the other words apply"},
        {"syslog", "tcp://[::1",
         "not a syslog address (udp://HOST[:PORT] or tcp://HOST[:PORT]); no line goes to "
         "syslog"},
        {"file_mode", "x", "neither a (append) nor w (start afresh); a is used"},
        {"file", "/nonexistent-dir/jt.log",
         "cannot be opened (No such file or directory); no log file is written"},
        {"max_num_file", "two",
         "not a whole number of files to keep (2 or more, or 0 for all); no file is pruned"},
        {"file_size", "0", "not a size from 2048 bytes to 2G-1; 2097152 is used"},
    };
    std::string ini = "# " + std::string(3000, 'c') + "\n[log]\n";
    for (const Case &c : cases) ini += std::string(c.key) + " = " + c.value + "\n";
    ini += "not a key line\n";
    JtddWithIni j(ini);
    auto r = run_cmd(j.exe, {"if=" + d / "in", "of=" + d / "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jt_test::read_file(d / "out"), std::string(5000, 'x'));
    const std::string file = j.dir / "jtdd.ini";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        const std::string line =
            "[" + file + "] [log] " + c.key + " = " + c.value + ": " + c.says + "\n";
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("[" + file +
                         "] line 10: not a key line: neither a section, a key = "
                         "value, nor a comment; the line is skipped\n"),
              std::string::npos)
        << r.err;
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
    // jtdd has ended: what it sent is waiting. The syslog messages are the datagrams that open
    // with their priority (the structured ones are binary).
    for (std::string d; !(d = rx.next(100)).empty();) {
        if (d.rfind("<", 0) != 0) continue;
        // One message each: no newline, no NUL.
        EXPECT_EQ(d.find('\0'), std::string::npos) << d;
        EXPECT_EQ(d.find('\n'), std::string::npos) << d;
        lines += d + "\n";
    }
    // Filed under the program's name; the component names itself in the text.
    EXPECT_NE(lines.find(" jtdd["), std::string::npos) << lines;
    EXPECT_TRUE(std::regex_search(
        lines, std::regex(R"(\]: dd: \[\d+\] main\(\): ver=\[1\.7\.7\.0\] date=\[2025-11-27\]\n)")))
        << lines;
    EXPECT_EQ(lines.rfind("<15>", 0), 0u) << lines;
}

// A syslog receiver that cannot be reached is said once, however long the copy logs, and not
// at all under status=none, which also leaves out the notice of an EWF image's padded last
// sector; the copy itself is right in every case.
TEST(Command, SinkNoticesAreSaidOnceAndNotUnderStatusNone) {
    jt_test::ScratchDir d;
    const std::string data = jt_test::random_string(1000, 5);
    jt_test::write_file(d / "in", data);
    const uint16_t port = jt_test::free_tcp_port();
    JtddWithIni j("[log]\nsyslog = tcp://127.0.0.1:" + std::to_string(port) + "\n");
    const std::string unreachable = "syslog [tcp://host:port/] cannot be reached";
    const std::string padded = "the last sector is padded with 24 zero bytes";
    for (const bool none : {false, true}) {
        SCOPED_TRACE(none ? "status=none" : "default status");
        std::vector<std::string> args = {"if=" + d / "in", "of=" + d / "img.e01", "bs=100"};
        if (none) args.push_back("status=none");
        auto r = run_cmd(j.exe, args, {"JT_SH_DBG=1"});
        EXPECT_EQ(r.status, 0) << r.err;
        size_t said = 0;
        for (size_t at = r.err.find(unreachable); at != std::string::npos;
             at = r.err.find(unreachable, at + 1))
            ++said;
        // The console shows debug lines (JT_SH_DBG), so the log is busy; status=none silences
        // notices only, the debug lines are what the user asked for.
        EXPECT_EQ(said, none ? 0u : 1u) << r.err;
        EXPECT_EQ(r.err.find(padded) != std::string::npos, !none) << r.err;
        std::string out;
        ASSERT_EQ(run_cmd("ewfverify -q '" + d / "img.E01" + "' 2>&1", &out), 0) << out;
        std::remove((d / "img.E01").c_str());
    }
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

// Names too long for the buffers they are copied into are shown by their heads, masked
// before they are cut: neither the console nor the log file shows a key or a login of theirs.
TEST(Command, HeadsOfOverlongNamesAreMasked) {
    const std::string tail(9000, 'a');
    JtddWithIni j("[log]\nfile_dir = logs\nfile = jtdd.log\n");
    for (const std::string &name :
         {"x.bin?alg=aes&key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff&p=" +
              tail,
          "http://alice:Secr3tPassw0rd@127.0.0.1:1/" + tail}) {
        const auto r = run_cmd(j.exe, {"if=" + name, "of=/dev/null"}, {"JT_SH_DBG=1"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("head=["), std::string::npos) << r.err.substr(0, 2000);
        const std::string log = jt_test::read_file(j.dir / "logs/jtdd.log");
        for (const std::string &text : {r.err, log})
            for (const char *secret : {"0011223344", "alice", "Secr3t"})
                EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
