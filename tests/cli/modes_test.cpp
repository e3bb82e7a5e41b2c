// jtdd's one-sided modes as a user runs them: digests against the peer tools (files, pipes,
// empty inputs, partition windows, images, HTTP sources), byte counts against Python's
// Counter, and fills of one byte value and of random bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/run_cmd.h"
#include "support/test_data.h"
#include "support/text_check.h"
#include "support/tls_peer.h"
#include "support/url_peers.h"

namespace {

using jt_test::contains;
using jt_test::peer_output;
using jt_test::plain;
using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::write_file;

std::string sh_quote(const std::string &s) {
    return "'" + s + "'";
}

// The first word of each line of a peer's output, one per file in the order given.
std::vector<std::string> first_words(const std::string &cmd) {
    std::vector<std::string> out;
    std::istringstream lines(peer_output(cmd));
    std::string line;
    while (std::getline(lines, line)) out.push_back(line.substr(0, line.find_first_of(" \t")));
    return out;
}

// The twelve digests, in the order the report prints them, with the peer that computes each.
struct Algo {
    const char *name;  // the operand's name
    const char *line;  // the report's
    const char *peer;  // a command taking file names; null: the per-block reference
};
const Algo k_algos[] = {
    {"md5", "MD5", "md5sum"},
    {"pmd5", "PMD5", nullptr},
    {"xxh3", "XXH3", "xxhsum -H2"},
    {"pxxh3", "PXXH3", nullptr},
    {"sha1", "SHA1", "sha1sum"},
    {"psha1", "PSHA1", nullptr},
    {"sha256", "SHA256", "sha256sum"},
    {"psha256", "PSHA256", nullptr},
    {"sm3", "SM3", "openssl dgst -sm3 -r"},
    {"psm3", "PSM3", nullptr},
    {"sha512", "SHA512", "sha512sum"},
    {"psha512", "PSHA512", nullptr},
};

// Every digest of a file, empty or not, from a file and from a pipe, with and without the
// job's pool, is the peer tool's (the per-block ones the Python reference's), and the run
// counts the bytes that were there and ends with 0.
TEST(HashMode, AllTwelveDigestsAgainstThePeers) {
    constexpr size_t bs = 4096, bs_count = 4;
    const size_t sizes[] = {0, 1, bs - 1, bs * bs_count + 1};
    ScratchDir d;
    std::string files;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        write_file(d / ("f" + std::to_string(i)), jt_test::mixed_bytes(sizes[i], 71 + i));
        files += " " + sh_quote(d / ("f" + std::to_string(i)));
    }
    std::map<std::string, std::vector<std::string>> want;
    std::string modes;
    for (const Algo &a : k_algos) {
        modes += std::string(modes.empty() ? "" : ",") + a.name;
        if (a.peer != nullptr) want[a.name] = first_words(std::string(a.peer) + files);
    }
    // Per-block digests: "F <file> <mode> <hex>".
    std::istringstream ref(peer_output("python3 " JT_SOURCE_DIR "/tests/support/hash_peer.py " +
                                       std::to_string(bs) + " " + std::to_string(bs * bs_count) +
                                       " pmd5,psha1,psha256,psha512,psm3,pxxh3" + files));
    std::string kind, file, mode, value;
    std::map<std::string, std::map<size_t, std::string>> per_block;
    while (ref >> kind >> file >> mode) {
        std::getline(ref, value);
        if (kind == "F") per_block[mode][std::stoul(file)] = value.substr(1);
    }
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string expected;
        for (const Algo &a : k_algos) {
            const std::string digest =
                a.peer != nullptr ? want[a.name].at(i) : per_block[a.name][i];
            ASSERT_FALSE(digest.empty()) << a.name;
            expected += std::string(a.line) + ": " + digest + "\n";
        }
        expected += "https://www.virustotal.com/gui/file/" + want["sha256"].at(i) + "/detection\n";
        const std::string path = d / ("f" + std::to_string(i));
        const std::vector<std::string> ops = {"hash_mode=" + modes, "bs=" + std::to_string(bs),
                                              "bs_count=" + std::to_string(bs_count)};
        struct Run {
            const char *how;
            std::vector<std::string> args;
            std::string input;
        };
        std::vector<Run> runs = {{"file", {"if=" + path}, ""},
                                 {"pipe", {}, read_file(path)},
                                 {"one task", {"if=" + path, "conv=cal_one_task"}, ""}};
        for (Run &run : runs) {
            SCOPED_TRACE(std::to_string(sizes[i]) + " bytes, " + run.how);
            run.args.insert(run.args.end(), ops.begin(), ops.end());
            // An empty pipe: the standard input of a child given no input is closed at once.
            auto r = run_cmd(JTDD_PATH, run.args, {}, run.input);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(plain(r.out), expected);
            EXPECT_TRUE(contains(plain(r.err), "\n" + std::to_string(sizes[i]) + " bytes ("))
                << r.err;
            EXPECT_FALSE(contains(r.err, "error")) << r.err;
        }
    }
}

// A partition of a disk image, and of a JTZ image of that disk, hashes as the bytes of its
// sectors: MBR (primary and logical partitions) and GPT labels.
TEST(HashMode, PartitionWindowsOfDisksAndImages) {
    struct Part {
        int number;        // as sfdisk numbers it
        int start, count;  // sectors
    };
    struct Label {
        const char *name;
        const char *script;
        std::vector<Part> parts;
    };
    const Label labels[] = {
        {"dos",
         "label: dos\nstart=2048, size=2048\nstart=4096, size=1000\n",
         {{1, 2048, 2048}, {2, 4096, 1000}}},
        {"gpt",
         "label: gpt\nstart=2048, size=1500\nstart=4096, size=2000\n",
         {{1, 2048, 1500}, {2, 4096, 2000}}},
        // Slots 1-4, the extended one aside, then the logical partitions from 5.
        {"dos with a logical partition",
         "label: dos\nstart=2048, size=1024\nstart=4096, size=3000, type=5\n"
         "start=4097, size=1000\nstart=3072, size=512\n",
         {{1, 2048, 1024}, {3, 3072, 512}, {5, 4097, 1000}}},
    };
    for (const Label &l : labels) {
        SCOPED_TRACE(l.name);
        ScratchDir d;
        const std::string img = d / "disk.img";
        write_file(img, jt_test::random_string(4 << 20, 72));
        ASSERT_EQ(run_cmd("printf '" + std::string(l.script) + "' | /sbin/sfdisk -q " +
                          sh_quote(img) + " >/dev/null 2>&1"),
                  0);
        const std::string table = peer_output("/sbin/sfdisk -d " + sh_quote(img));
        auto jtz = run_cmd(JTDD_PATH, {"if=" + img, "of=" + d / "disk.jtz", "bs=64k"});
        ASSERT_EQ(jtz.status, 0) << jtz.err;
        for (const Part &p : l.parts) {
            // sfdisk gives the partition this number at these sectors.
            EXPECT_TRUE(contains(table, img + std::to_string(p.number) + " : start=" +
                                            std::string(12 - std::to_string(p.start).size(), ' ') +
                                            std::to_string(p.start) + ","))
                << table;
            const std::string want = jt_test::first_word(peer_output(
                "/usr/bin/dd if=" + sh_quote(img) + " bs=512 skip=" + std::to_string(p.start) +
                " count=" + std::to_string(p.count) + " status=none | sha256sum"));
            for (const std::string &src : {img, d / "disk.jtz"}) {
                SCOPED_TRACE(src + " vol_idx=" + std::to_string(p.number));
                auto r = run_cmd(JTDD_PATH, {"if=" + src + "?vol_idx=" + std::to_string(p.number),
                                             "hash_mode=sha256", "bs=64k"});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(contains(plain(r.out), "SHA256: " + want + "\n")) << r.out;
                EXPECT_TRUE(
                    contains(plain(r.err), "\n" + std::to_string(p.count * 512) + " bytes ("))
                    << r.err;
                EXPECT_TRUE(
                    contains(plain(r.err), "in partition " + std::to_string(p.number) + " of the " +
                                               (l.name == std::string("gpt") ? "GPT" : "MBR") +
                                               ": start " + std::to_string(p.start * 512) +
                                               " (sector " + std::to_string(p.start) + ") length " +
                                               std::to_string(p.count * 512) + " ("))
                    << r.err;
            }
        }
    }
}

// A skip past the end of the input leaves nothing to hash or count: status 7 and no result,
// from a pipe as from a file whose size shows it at once.
TEST(HashMode, SkipPastTheEndOfTheInput) {
    ScratchDir d;
    const std::string data = jt_test::random_string(5000, 76);
    write_file(d / "in", data);
    for (const char *mode : {"hash_mode=md5", "bcount_mode=1"}) {
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(mode) + (pipe ? ", pipe" : ", file"));
            std::vector<std::string> args = {mode, "bs=4096", "skip=2"};
            if (!pipe) args.push_back("if=" + d / "in");
            auto r = run_cmd(JTDD_PATH, args, {}, pipe ? data : "");
            EXPECT_EQ(r.status, 7) << r.err;
            EXPECT_TRUE(contains(plain(r.err), "error: no data to copy\n")) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

// A file served over HTTP hashes as the file.
TEST(HashMode, HttpSource) {
    ScratchDir d;
    jt_test::TlsFiles tls;
    std::filesystem::create_directories(d / "www");
    write_file(d / "www/data.bin", jt_test::random_string(900001, 73));
    jt_test::NginxPeer nginx(d, d / "www", tls.good);
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port) + "/data.bin";
    auto r = run_cmd(JTDD_PATH, {"if=" + url, "hash_mode=sha256,md5", "bs=64k"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string file = sh_quote(d / "www/data.bin");
    EXPECT_TRUE(
        contains(plain(r.out), "MD5: " + jt_test::first_word(peer_output("md5sum " + file)) + "\n"))
        << r.out;
    EXPECT_TRUE(contains(plain(r.out),
                         "SHA256: " + jt_test::first_word(peer_output("sha256sum " + file)) + "\n"))
        << r.out;
}

// The byte-value table of the report, value -> count; empty when it is missing or malformed.
std::vector<uint64_t> table_of(const std::string &err) {
    std::vector<uint64_t> counts;
    std::istringstream lines(plain(err));
    std::string line;
    const std::regex row("([0-9A-F]{2})\t([0-9]+)\t(.)\t([0-9]+)\t(-?nan|[0-9.]+)%");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        if (std::stoul(m[1].str(), nullptr, 16) != counts.size() ||
            std::stoul(m[2].str()) != counts.size())
            return {};
        counts.push_back(std::stoull(m[4].str()));
    }
    return counts.size() == 256 ? counts : std::vector<uint64_t>{};
}

// A report asked for (SIGUSR1) while a hash or a byte count reads a pipe comes at the next
// block, as a copy's does, and counts the blocks that came: a pipe is taken one block at a
// time. Here the writer holds the rest back until the report is out; the digest and the byte
// count at the end are those of everything.
TEST(HashMode, ReportOfAPipeCountsWhatCame) {
    ScratchDir d;
    const std::string data = jt_test::random_string(6 << 20, 61);
    write_file(d / "head", data.substr(0, 3 << 20));
    write_file(d / "rest", data.substr(3 << 20));
    const std::string md5 = jt_test::first_word(
        peer_output("cat " + sh_quote(d / "head") + " " + sh_quote(d / "rest") + " | md5sum"));
    for (const char *mode : {"hash_mode=md5", "bcount_mode=u8"}) {
        SCOPED_TRACE(mode);
        const std::string err = d / "err", fifo = d / "fifo";
        std::filesystem::remove(err);
        std::filesystem::remove(fifo);
        const std::string script =
            "mkfifo " + sh_quote(fifo) + "\n" + "'" + std::string(JTDD_PATH) + "' " + mode +
            " bs=1M <" + sh_quote(fifo) + " >" + sh_quote(d / "out") + " 2>" + sh_quote(err) +
            " & pid=$!\n" + "exec 3>" + sh_quote(fifo) + "\n" + "cat " + sh_quote(d / "head") +
            " >&3\nsleep 0.3; kill -USR1 $pid\n" +
            // The report comes once the next block is in: the first of the rest.
            "head -c 1048576 " + sh_quote(d / "rest") + " >&3\n" +
            "for i in $(seq 2400); do grep -q ' bytes (' " + sh_quote(err) +
            " && break; sleep 0.05; done\n" + "tail -c +1048577 " + sh_quote(d / "rest") +
            " >&3; exec 3>&-; wait $pid; echo $?";
        write_file(d / "script", script);
        std::string out;
        ASSERT_EQ(run_cmd("sh " + sh_quote(d / "script"), &out), 0);
        EXPECT_EQ(out, "0\n");
        const std::string text = plain(read_file(err));
        std::vector<long long> reported;
        const std::regex closing("\n([0-9]+) bytes \\([^)]*\\) (hash|bcount), ");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), closing);
             it != std::sregex_iterator(); ++it)
            reported.push_back(std::stoll((*it)[1].str()));
        ASSERT_EQ(reported.size(), 2u) << text;
        // The blocks that came by then: the three of the head at least, not the rest.
        EXPECT_GE(reported[0], 3ll << 20) << text;
        EXPECT_LE(reported[0], 4ll << 20) << text;
        EXPECT_EQ(reported[1], 6ll << 20) << text;
        if (std::string(mode) == "hash_mode=md5") {
            EXPECT_EQ(plain(read_file(d / "out")), "MD5: " + md5 + "\n");
        }
    }
}

TEST(ByteCount, CountsAgainstPythonsCounter) {
    ScratchDir d;
    const size_t sizes[] = {0, 1, 200001};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string path = d / ("f" + std::to_string(i));
        write_file(path, jt_test::mixed_bytes(sizes[i], 74 + i));
        std::vector<uint64_t> want(256);
        std::istringstream counter(peer_output(
            "python3 -c 'import collections,sys; c=collections.Counter(open(sys.argv[1],\"rb\")."
            "read()); print(\" \".join(str(c[v]) for v in range(256)))' " +
            sh_quote(path)));
        for (uint64_t &n : want) counter >> n;
        ASSERT_TRUE(counter) << "the reference gave fewer than 256 counts";
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(std::to_string(sizes[i]) + (pipe ? " bytes, pipe" : " bytes, file"));
            std::vector<std::string> args = {"bcount_mode=1", "bs=64k", "bs_count=2"};
            if (!pipe) args.push_back("if=" + path);
            auto r = run_cmd(JTDD_PATH, args, {}, pipe ? read_file(path) : "");
            EXPECT_EQ(r.status, 0) << r.err;
            // The table is the run's result: on standard output.
            EXPECT_EQ(table_of(r.out), want) << r.out;
            EXPECT_FALSE(contains(r.err, "Hex\t")) << r.err;
            EXPECT_TRUE(contains(plain(r.err), "\n" + std::to_string(sizes[i]) + " bytes ("))
                << r.err;
            EXPECT_TRUE(contains(plain(r.err), "bcount_mode=u8\nbcount_bs_count=[2]\n")) << r.err;
        }
    }
}

// A run's report without its rate line, whose time differs from run to run.
std::string without_rate(const std::string &report) {
    std::istringstream lines(plain(report));
    std::string out, line;
    while (std::getline(lines, line))
        // The closing line's duration: "second" up to one, "seconds" on a loaded machine.
        if (!contains(line, " second], ") && !contains(line, " seconds], ")) out += line + "\n";
    return out;
}

// Direct i/o moves whole sectors only, yet files whose end lies inside a sector hash and count
// as they do without it: digests of the peer tools, the same report, on the job's own thread,
// on its pool (each worker reading through a handle of its own) and in one task, and through
// a window that runs to such an end.
TEST(DirectIo, HashAndCountMatchTheRunWithout) {
    constexpr size_t bs = 65536;
    const size_t sizes[] = {1, 511, 512, 513, 1000001, 3 * bs + 1};
    // The build tree lies on a disk file system: a tmpfs scratch root refuses direct i/o.
    ScratchDir d(JT_BINARY_DIR);
    std::string files;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        write_file(d / ("f" + std::to_string(i)), jt_test::mixed_bytes(sizes[i], 90 + i));
        files += " " + sh_quote(d / ("f" + std::to_string(i)));
    }
    const std::vector<std::string> md5 = first_words("md5sum" + files);
    const std::vector<std::string> sha256 = first_words("sha256sum" + files);
    struct Case {
        const char *name;
        std::vector<std::string> ops;
        const char *query;  // appended to the input's name
    };
    const Case cases[] = {
        {"one digest", {"hash_mode=sha256"}, ""},
        {"plain and per-block digests", {"hash_mode=md5,sha256,psha256,pxxh3"}, ""},
        {"per-block digests on the pool", {"hash_mode=psha256,pxxh3"}, ""},
        {"per-block digests in one task", {"hash_mode=psha256,pxxh3", "conv=cal_one_task"}, ""},
        {"byte counts on the pool", {"bcount_mode=u8"}, ""},
        {"byte counts in one task", {"bcount_mode=u8", "conv=cal_one_task"}, ""},
        {"a window to the end", {"hash_mode=md5,psha256"}, "?sector_off=1"},
    };
    // The runs read only: all of them side by side, each cached run beside its direct one.
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        for (const Case &c : cases) {
            std::vector<std::string> args = {"if=" + d / ("f" + std::to_string(i)) + c.query,
                                             "bs=" + std::to_string(bs), "bs_count=2"};
            args.insert(args.end(), c.ops.begin(), c.ops.end());
            runs.push_back(args);
            args.push_back("iflag=direct");
            runs.push_back(std::move(args));
        }
    }
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    size_t k = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(sizes[i]) + " bytes, " + c.name);
            const auto &cached = results[k++];
            const auto &direct = results[k++];
            EXPECT_EQ(direct.status, cached.status) << direct.err;
            EXPECT_EQ(plain(direct.out), plain(cached.out));
            EXPECT_EQ(without_rate(direct.err), without_rate(cached.err));
            if (*c.query != '\0') continue;
            EXPECT_EQ(direct.status, 0) << direct.err;
            EXPECT_TRUE(contains(plain(direct.err), "\n" + std::to_string(sizes[i]) + " bytes ("))
                << direct.err;
            // Each plain digest the run printed is the peer's.
            const std::string out = "\n" + plain(direct.out);
            for (const auto &[line, want] : {std::pair{"\nMD5: ", &md5}, {"\nSHA256: ", &sha256}}) {
                if (contains(out, line)) {
                    EXPECT_TRUE(contains(out, line + want->at(i) + "\n")) << out;
                }
            }
        }
    }
}

// Clearing through direct i/o writes what the run without it writes, outputs whose end lies
// inside a sector included: the same bytes for a byte value, fresh bytes to the output's last
// byte for random ones, the same report, and nothing past the output's end.
TEST(DirectIo, ClearMatchesTheRunWithout) {
    const size_t sizes[] = {1, 511, 512, 513, 1 << 20, 1000001};
    // The build tree lies on a disk file system: a tmpfs scratch root refuses direct i/o.
    ScratchDir d(JT_BINARY_DIR);
    const std::string values[] = {"00", "ab", "100"};
    for (const size_t size : sizes) {
        const std::string old = jt_test::random_string(size, 40 + static_cast<uint32_t>(size));
        // Each value clears an output of its own cached and another direct, all side by side.
        std::vector<std::vector<std::string>> runs;
        for (const std::string &value : values) {
            for (const char *flag : {"", "oflag=direct"}) {
                const std::string out = d / ("out" + value + (*flag != '\0' ? "d" : ""));
                write_file(out, old);
                runs.push_back({"of=" + out, "clear_mode=" + value});
                if (*flag != '\0') runs.back().push_back(flag);
            }
        }
        const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
        for (size_t v = 0; v < std::size(values); ++v) {
            const std::string &value = values[v];
            SCOPED_TRACE(std::to_string(size) + " bytes, clear_mode=" + value);
            const auto &cached = results[2 * v];
            const auto &direct = results[2 * v + 1];
            const std::string cleared = read_file(d / ("out" + value));
            EXPECT_EQ(direct.status, 0) << direct.err;
            // The reports differ only in the output's name.
            std::string report = without_rate(direct.err);
            const std::string name = d / ("out" + value);
            if (const size_t at = report.find(name + "d]"); at != std::string::npos)
                report.erase(at + name.size(), 1);
            EXPECT_EQ(report, without_rate(cached.err));
            EXPECT_TRUE(contains(plain(direct.err), "\n" + std::to_string(size) + " bytes ("))
                << direct.err;
            const std::string got = read_file(name + "d");
            ASSERT_EQ(got.size(), size);
            if (value != "100") {
                EXPECT_TRUE(got == cleared);
                EXPECT_TRUE(got ==
                            std::string(size, static_cast<char>(std::stoi(value, nullptr, 16))));
                continue;
            }
            // Random bytes match the old ones by chance only, the last sector's too.
            const size_t tail = std::min<size_t>(size, 512);
            size_t same = 0, same_tail = 0;
            for (size_t i = 0; i < size; ++i) {
                if (got[i] != old[i]) continue;
                ++same;
                if (i >= size - tail) ++same_tail;
            }
            EXPECT_LE(same, size / 64 + 3);
            EXPECT_LE(same_tail, tail / 32 + 3);
        }
    }
}

// Clear mode overwrites the output in place with one byte value or with random bytes that
// never repeat a piece, writes zeros as data (no holes), keeps to seek and count, and has
// nothing to do on an empty output.
TEST(ClearMode, FillsOfOneValueAndOfRandomBytes) {
    ScratchDir d;
    const size_t size = (3 << 20) + 5;
    const std::string old = jt_test::random_string(size, 75);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *told;
    };
    const Case cases[] = {
        {"ff", {"clear_mode=ff", "bs=1M"}, "clear_chr=[FF]\nclear_bs_count=[1]\n"},
        {"random", {"clear_mode=100", "bs=1M"}, "clear_chr=[RANDOM]\nclear_bs_count=[1]\n"},
        {"zeros", {"clear_mode=0", "bs=64k", "bs_count=4"}, "clear_chr=[00]\nclear_bs_count=[4]\n"},
        {"seek and count", {"clear_mode=ab", "bs=4096", "seek=2", "count=3"}, "clear_chr=[AB]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / "out", old);
        std::vector<std::string> args = c.args;
        args.push_back("of=" + d / "out");
        auto r = run_cmd(JTDD_PATH, args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string err = plain(r.err);
        EXPECT_TRUE(contains(err, c.told)) << err;
        const std::string got = read_file(d / "out");
        ASSERT_EQ(got.size(), size);
        const std::string name = c.name;
        if (name == "random") {
            EXPECT_TRUE(contains(err, "\n" + std::to_string(size) + " bytes (3.0M) clear, "))
                << err;
            // Every 1 MiB piece is new: none equals another or the bytes it replaced.
            std::set<std::string> pieces;
            for (size_t at = 0; at < size; at += 1 << 20) {
                const std::string piece = got.substr(at, 1 << 20);
                EXPECT_NE(piece, old.substr(at, 1 << 20)) << at;
                pieces.insert(piece);
            }
            EXPECT_EQ(pieces.size(), 4u);
            EXPECT_GT(std::set<char>(got.begin(), got.end()).size(), 200u);
        } else if (name == "seek and count") {
            std::string want = old;
            want.replace(2 * 4096, 3 * 4096, 3 * 4096, '\xab');
            EXPECT_TRUE(got == want);
            EXPECT_TRUE(contains(err, "\n12288 bytes (12.0K) clear, ")) << err;
        } else {
            const char value = name == "ff" ? '\xff' : '\0';
            EXPECT_TRUE(got == std::string(size, value));
            EXPECT_TRUE(contains(err, "\n" + std::to_string(size) + " bytes (3.0M) clear, "))
                << err;
        }
        // Zeros are written, not left as holes that free the old blocks.
        struct stat st {};
        ASSERT_EQ(stat((d / "out").c_str(), &st), 0);
        EXPECT_GE(static_cast<size_t>(st.st_blocks) * 512, size);
    }
    write_file(d / "empty", "");
    auto r = run_cmd(JTDD_PATH, {"of=" + d / "empty", "clear_mode=0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(plain(r.err), "\n0 bytes (0) clear, ")) << r.err;
    EXPECT_EQ(read_file(d / "empty"), "");
}

// Each unit flag changes only the operand it names (iflag=skip_bytes skip=, oflag=seek_bytes
// seek=, conv=off_blocks offset=), and a mode's defaults give way to the operands the user
// wrote wherever they stand: the bytes hashed and written are those GNU dd reads and writes
// with the same units. conv=off_blocks once turned skip_bytes and seek_bytes back into blocks
// (a wipe at byte 5120 instead of 10), and bs=64M failed hash_mode's default batch.
TEST(Operands, UnitsAndOrderAgainstGnuDd) {
    ScratchDir d;
    const std::string base = jt_test::random_string(200000, 81);
    write_file(d / "f", base);
    write_file(d / "src", jt_test::random_string(30000, 82));
    const std::string f = sh_quote(d / "f");
    struct Digest {
        std::vector<std::string> ops;  // jtdd's, with if= the file
        const char *dd;                // dd's, piped into md5sum
    };
    const Digest digests[] = {
        {{"hash_mode=md5", "bs=4096", "iflag=skip_bytes", "skip=10", "conv=off_blocks"},
         "bs=4096 iflag=skip_bytes skip=10"},
        {{"hash_mode=md5", "bs=4096", "offset=3"}, "bs=4096 iflag=skip_bytes skip=3"},
        {{"conv=off_blocks", "hash_mode=md5", "bs=4096", "offset=3"}, "bs=4096 skip=3"},
        {{"bs=1000", "skip=3", "count=20", "bs_count=7", "hash_mode=md5"},
         "bs=1000 skip=3 count=20"},
        {{"hash_mode=md5", "bs=64M"}, "bs=64M"},
    };
    // jtdd's runs go side by side, then the peer's.
    std::vector<std::vector<std::string>> runs;
    for (const Digest &c : digests) {
        runs.push_back(c.ops);
        runs.back().push_back("if=" + d / "f");
    }
    std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < std::size(digests); ++i) {
        SCOPED_TRACE(digests[i].dd);
        EXPECT_EQ(results[i].status, 0) << results[i].err;
        const std::string want = jt_test::first_word(
            peer_output("dd status=none if=" + f + " " + digests[i].dd + " | md5sum"));
        EXPECT_EQ(plain(results[i].out), "MD5: " + want + "\n") << results[i].err;
    }
    struct Write {
        std::vector<std::string> ops;  // jtdd's, with of= a copy of the file
        const char *dd;                // dd's, with of= another copy
    };
    const std::string src = "if=" + d / "src";
    const Write writes[] = {
        {{"clear_mode=00", "bs=512", "oflag=seek_bytes", "seek=10", "count=1", "conv=off_blocks"},
         "if=/dev/zero bs=512 oflag=seek_bytes seek=10 count=1 conv=notrunc"},
        // This dd empties an output whose seek is in bytes (it truncates at open unless the
        // seek is in blocks): both keep what the output held.
        {{src, "bs=4096", "oflag=seek_bytes", "seek=100", "conv=off_blocks,notrunc"},
         "bs=4096 oflag=seek_bytes seek=100 conv=notrunc"},
        {{src, "bs=4096", "offset=100", "conv=notrunc"},
         "bs=4096 iflag=skip_bytes oflag=seek_bytes skip=100 seek=100 conv=notrunc"},
        {{src, "conv=off_blocks", "bs=4096", "offset=2"}, "bs=4096 skip=2 seek=2"},
    };
    // Each case writes a copy of its own: jtdd's runs go side by side, then the peer's.
    runs.clear();
    for (size_t i = 0; i < std::size(writes); ++i) {
        const std::string out = d / ("out" + std::to_string(i));
        write_file(out, base);
        runs.push_back(writes[i].ops);
        runs.back().push_back("of=" + out);
    }
    results = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < std::size(writes); ++i) {
        SCOPED_TRACE(writes[i].dd);
        EXPECT_EQ(results[i].status, 0) << results[i].err;
        write_file(d / "ref", base);
        std::string dd_ops = writes[i].dd;
        if (!dd_ops.starts_with("if=")) dd_ops = "if=" + sh_quote(d / "src") + " " + dd_ops;
        jt_test::peer_ok("dd status=none of=" + sh_quote(d / "ref") + " " + dd_ops);
        EXPECT_TRUE(read_file(d / ("out" + std::to_string(i))) == read_file(d / "ref"));
    }
    // A diff by digest blocks the user sized, the sizes written before the mode.
    auto r = run_cmd(JTDD_PATH,
                     {"if=" + d / "f", "of=" + d / "f", "bs=512", "mbs=512", "diff_mode=byte"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(plain(r.out), "diff_same=[YES]\n")) << r.out;
    EXPECT_TRUE(contains(plain(r.err), "diff_hash_bs_count=[1024]\ndiff_hash_bs=[512]\n")) << r.err;
}

// A result line (a digest, a diff's verdict, the records and bytes of a copy) that never
// reached its stream ends the run with 1, and the loss is told on the other stream, as
// md5sum ends 1 when its line is lost. A stream that takes the lines, or a report switched
// off, keeps the run's own status; the copied data never carry the message.
TEST(ResultLines, ALostLineEndsWithOne) {
    ScratchDir d;
    write_file(d / "a", jt_test::random_string(100000, 61));
    write_file(d / "b", jt_test::random_string(100000, 62));
    const std::string md5 = jt_test::first_word(peer_output("md5sum " + sh_quote(d / "a")));
    // The peer loses its line the same ways.
    EXPECT_EQ(run_cmd("md5sum " + sh_quote(d / "a") + " >/dev/full 2>/dev/null"), 1);
    EXPECT_EQ(run_cmd("md5sum " + sh_quote(d / "a") + " >&- 2>/dev/null"), 1);

    const std::string jt = sh_quote(JTDD_PATH) + " if=" + sh_quote(d / "a");
    const std::string full_out = " 2>&1 >/dev/full", closed_out = " 2>&1 >&-";
    struct Case {
        const char *name;
        std::string cmd;  // its standard output is what the test reads
        int status;
        std::string shown;  // a line of what the test reads
    };
    const Case cases[] = {
        {"digest into a full disk", jt + " hash_mode=md5" + full_out, 1,
         "writing [standard output] error: No space left on device\n"},
        {"digest into a closed output", jt + " hash_mode=md5" + closed_out, 1,
         "writing [standard output] error: Bad file descriptor\n"},
        {"running digest of a copy", jt + " of=" + sh_quote(d / "c1") + " status=md5" + full_out, 1,
         "writing [standard output] error: No space left on device\n"},
        {"verdict of a diff", jt + " of=" + sh_quote(d / "b") + " diff_mode=byte" + full_out, 1,
         "writing [standard output] error: No space left on device\n"},
        {"report of a copy into a full error stream",
         jt + " of=" + sh_quote(d / "c2") + " 2>/dev/full", 1,
         "writing [standard error] error: No space left on device\n"},
        {"report of a copy into a closed error stream", jt + " of=" + sh_quote(d / "c3") + " 2>&-",
         1, "writing [standard error] error: Bad file descriptor\n"},
        {"digest of a copy to the standard output, error stream full",
         jt + " status=md5 2>/dev/full >" + sh_quote(d / "c4"), 1, ""},
        {"no report at all", jt + " of=" + sh_quote(d / "c5") + " status=none 2>/dev/full", 0, ""},
        {"digest that arrives", jt + " hash_mode=md5 2>/dev/null", 0, "MD5: " + md5 + "\n"},
        {"verdict that arrives", jt + " of=" + sh_quote(d / "b") + " diff_mode=byte 2>/dev/null", 5,
         "diff_same=[NO not same!!!]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run_cmd(c.cmd, &out), c.status) << out;
        EXPECT_TRUE(contains(plain(out), c.shown)) << out;
    }
    for (const char *copy : {"c1", "c2", "c3", "c4", "c5"})
        EXPECT_EQ(read_file(d / copy), read_file(d / "a")) << copy;
}

}  // namespace
