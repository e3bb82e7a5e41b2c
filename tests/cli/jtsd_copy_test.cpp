// jtdd with files on the remote file server (the test server in this process, on 127.0.0.1):
// copies both ways, packed transfer into and out of images, jobs the server runs, comparing
// and synchronising remote files, what the log may show, failures and their statuses, and a
// stop during a held-back reply.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/jtsd_srv/jtsd_srv.h"
#include "support/net_peer.h"
#include "support/peer_run.h"
#include "support/report_text.h"
#include "support/run_cmd.h"
#include "support/str_peer.h"
#include "support/text_check.h"
#include "support/tls_peer.h"

namespace {

using jt_test::changed;
using jt_test::CmdResult;
using jt_test::JtsdFault;
using jt_test::JtsdServer;
using jt_test::JtsdSettings;
using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::run_cmds;
using jt_test::ScratchDir;
using jt_test::write_file;

using jt_test::contains;
using jt_test::plain;
using jt_test::records;

JtsdSettings open_server(const std::string &root) {
    JtsdSettings s;
    s.root = root;
    return s;
}

JtsdSettings password_server(const std::string &root, const std::string &user,
                             const std::string &password) {
    JtsdSettings s = open_server(root);
    s.login = JtsdSettings::Login::password;
    s.users[user] = password;
    return s;
}

std::vector<int> cmds(JtsdServer &srv) {
    std::vector<int> out;
    for (const auto &r : srv.requests()) out.push_back(r.cmd);
    return out;
}

int count_of(const std::vector<int> &v, int x) {
    return static_cast<int>(std::count(v.begin(), v.end(), x));
}

// Both directions at the sizes around the connection's request (2 MiB) and the block sizes:
// the bytes arrive whole and the record lines are those of the same copy between local files.
TEST(JtsdCopy, BothWaysAtTheSizesAroundARequest) {
    ScratchDir d;
    ScratchDir root;
    JtsdServer srv(open_server(root.path()));
    const size_t sizes[] = {0, 1, (2u << 20) - 1, (5u << 20) + 1};
    const char *const block_sizes[] = {"1M", "4M"};
    for (size_t size : sizes) {
        const std::string data = jt_test::random_string(size, static_cast<uint32_t>(size % 997));
        write_file(d / "src", data);
        // Each block size with files of its own, side by side: up, then down.
        std::vector<std::vector<std::string>> local, up, down;
        for (const char *bs : block_sizes) {
            const std::string b = std::string("bs=") + bs;
            local.push_back({"if=" + d / "src", "of=" + d / ("local" + std::string(bs)), b});
            up.push_back({"if=" + d / "src", "of=" + srv.url("/up" + std::string(bs)), b});
            down.push_back({"if=" + srv.url("/up" + std::string(bs)),
                            "of=" + d / ("down" + std::string(bs)), b});
        }
        const auto locals = run_cmds(JTDD_PATH, local);
        const auto ups = run_cmds(JTDD_PATH, up);
        const auto downs = run_cmds(JTDD_PATH, down);
        for (size_t i = 0; i < std::size(block_sizes); ++i) {
            const std::string bs = block_sizes[i];
            SCOPED_TRACE(std::to_string(size) + " bs=" + bs);
            ASSERT_EQ(locals[i].status, 0) << locals[i].err;
            EXPECT_EQ(ups[i].status, 0) << ups[i].err;
            EXPECT_TRUE(read_file(root / ("up" + bs)) == data);
            EXPECT_EQ(records(ups[i].err), records(locals[i].err)) << ups[i].err;
            EXPECT_EQ(downs[i].status, 0) << downs[i].err;
            EXPECT_TRUE(read_file(d / ("down" + bs)) == data);
            EXPECT_EQ(records(downs[i].err), records(locals[i].err)) << downs[i].err;
            EXPECT_NE(records(downs[i].err), "");
        }
    }
}

JtsdSettings versioned_server(const std::string &root, const char *ver) {
    JtsdSettings s = open_server(root);
    s.ver = ver;
    return s;
}

// The codes of the second-family control requests (8) that came, in their order.
std::vector<int> job_codes(JtsdServer &srv) {
    std::vector<int> out;
    for (const auto &r : srv.requests())
        if (r.cmd == 8) out.push_back(r.code);
    return out;
}

int data_reads(JtsdServer &srv) {
    const std::vector<int> c = cmds(srv);
    return count_of(c, 12) + count_of(c, 29);
}

// Bytes the plain data writes (13, 30) carried.
int64_t written_bytes(JtsdServer &srv) {
    int64_t n = 0;
    for (const auto &r : srv.requests())
        if (r.cmd == 13 || r.cmd == 30) n += r.len;
    return n;
}

// Small steps over a file of a few of them: 64 KiB digest blocks, 8 to a step, 256 KiB units.
const std::vector<std::string> k_steps = {"bs=256k", "mbs=64k", "bs_count=8"};

std::vector<std::string> with_steps(std::vector<std::string> args) {
    args.insert(args.end(), k_steps.begin(), k_steps.end());
    return args;
}

// Where the two files of a comparison live.
enum class Place { local_to_remote, remote_to_local, remote_to_remote };

// Servers that have chained lists (they came with 1.8.2) and servers that have not, on one
// root. The remote runs of a step go side by side (they mostly wait on the round-trip probes
// of their connections), each on a server of its own, whose requests tell how it worked.
class JtsdTwoSided : public ::testing::Test {
  protected:
    static constexpr int kEach = 3;
    ScratchDir d;
    ScratchDir root;
    std::vector<std::unique_ptr<JtsdServer>> with_chains;
    std::vector<std::unique_ptr<JtsdServer>> without_chains;
    void SetUp() override {
        for (int i = 0; i < kEach; ++i) {
            with_chains.push_back(
                std::make_unique<JtsdServer>(versioned_server(root.path(), "1.8.2")));
            without_chains.push_back(
                std::make_unique<JtsdServer>(versioned_server(root.path(), "1.8.1")));
        }
    }
};

// Diff between a local and a remote file and between two remote files gives the verdict,
// status and list of the same run between local files; the digests are made by the server,
// only differing blocks are read, in chained requests where the server has them (1.8.2) and
// in plain ones where it does not (1.8.1).
TEST_F(JtsdTwoSided, DiffVerdictsEqualToLocalFilesWithTheServersJobs) {
    const std::string a = jt_test::random_string(1300000, 21);
    std::string block = a;
    const std::string other = jt_test::random_string(65536, 22);
    block.replace(9 * 65536, 65536, other);
    struct Data {
        const char *name;
        std::string out;
        int status;
        const char *verdict;
    };
    const Data datas[] = {
        {"identical", a, 0, "diff_same=[YES]"},
        {"one differing block", block, 5, "diff_same=[NO not same!!!]"},
        {"a few differing bytes", changed(a, {0, 65536, 700001, a.size() - 1}), 5,
         "diff_same=[NO not same!!!]"},
        {"output longer", a + "more", 6, "diff_same=[Unequal length]"},
        {"output shorter", a.substr(0, 1000000), 6, "diff_same=[Unequal length]"},
    };
    struct Remote {
        JtsdServer *server;
        bool chains;
        std::string trace;
        size_t mode;  // in modes[]
    };
    const char *const modes[] = {"diff_mode=bs", "diff_mode=byte", "diff_mode=bin"};
    // The three modes of a step run side by side: each has servers with chains of its own.
    while (with_chains.size() < std::size(modes) * kEach)
        with_chains.push_back(std::make_unique<JtsdServer>(versioned_server(root.path(), "1.8.2")));
    write_file(d / "a", a);
    write_file(root / "a", a);
    for (const Data &data : datas) {
        write_file(d / "b", data.out);
        write_file(root / "b", data.out);
        // The local runs first in the batch, one per mode; then the remote ones.
        std::vector<std::vector<std::string>> args;
        for (const char *mode : modes)
            args.push_back(with_steps({"if=" + d / "a", "of=" + d / "b", mode}));
        std::vector<Remote> remotes;
        for (size_t m = 0; m < std::size(modes); ++m) {
            const char *mode = modes[m];
            const bool bs = std::string(mode) == "diff_mode=bs";
            const bool bin = std::string(mode) == "diff_mode=bin";
            // Only the byte path reads by chained lists: the older servers are asked there.
            for (bool chains : {true, false}) {
                if (!chains && (bs || bin)) continue;
                const Place places[] = {Place::local_to_remote, Place::remote_to_local,
                                        Place::remote_to_remote};
                for (int i = 0; i < kEach; ++i) {
                    JtsdServer *server =
                        chains ? with_chains[m * kEach + i].get() : without_chains[i].get();
                    const std::string in =
                        places[i] == Place::local_to_remote ? d / "a" : server->url("/a");
                    const std::string out =
                        places[i] == Place::remote_to_local ? d / "b" : server->url("/b");
                    server->clear_requests();
                    remotes.push_back({server, chains,
                                       std::string(data.name) + " " + mode + " " + in + " " + out,
                                       m});
                    args.push_back(with_steps({"if=" + in, "of=" + out, mode}));
                }
            }
        }
        const std::vector<CmdResult> results = run_cmds(JTDD_PATH, args, args.size());
        for (size_t m = 0; m < std::size(modes); ++m)
            ASSERT_EQ(results[m].status, data.status)
                << data.name << " " << modes[m] << results[m].err;
        for (size_t k = 0; k < remotes.size(); ++k) {
            const Remote &remote = remotes[k];
            const CmdResult &r = results[std::size(modes) + k];
            const CmdResult &local = results[remote.mode];
            const bool bs = std::string(modes[remote.mode]) == "diff_mode=bs";
            const bool bin = std::string(modes[remote.mode]) == "diff_mode=bin";
            SCOPED_TRACE(remote.trace);
            EXPECT_EQ(r.status, data.status) << r.err;
            EXPECT_TRUE(contains(plain(r.out), data.verdict)) << r.out;
            EXPECT_EQ(plain(r.out), plain(local.out));

            const std::vector<int> jobs = job_codes(*remote.server);
            const int hashed = count_of(jobs, 10104);
            const int chained_reads = count_of(jobs, 10114);
            if (bin) {
                EXPECT_EQ(hashed, 0);
                EXPECT_GT(data_reads(*remote.server), 0);
                continue;
            }
            EXPECT_GT(hashed, 0) << "the server made the digests";
            const bool differs = data.status == 5;
            if (bs || !differs) {
                // The lists tell the differences: no data cross.
                EXPECT_EQ(data_reads(*remote.server) + chained_reads, 0);
            } else if (remote.chains) {
                EXPECT_GT(chained_reads, 0);
                EXPECT_EQ(data_reads(*remote.server), 0);
            } else {
                EXPECT_EQ(chained_reads, 0);
                EXPECT_GT(data_reads(*remote.server), 0);
            }
        }
    }
}

// Sync onto remote outputs longer, shorter and partly different leaves the server's file
// equal to the input for cmp; only the differing blocks and the missing tail are written,
// through chained writes on a 1.8.2 server and plain ones on 1.8.1; a second run writes
// nothing.
TEST_F(JtsdTwoSided, SyncedRemoteOutputsEndEqualWritingOnlyWhatDiffers) {
    const std::string a = jt_test::random_string(1300000, 31);
    const int64_t last_block = static_cast<int64_t>(a.size()) - 19 * 65536;
    struct Data {
        const char *name;
        std::string out;
        int64_t synced;  // bytes the run writes
    };
    const Data datas[] = {
        {"identical", a, 0},
        {"output longer", a + jt_test::random_string(99999, 32), 0},
        {"output shorter", a.substr(0, 1000000), 300000},
        {"partly different", changed(a, {0, 65536, 700001, a.size() - 1}), 3 * 65536 + last_block},
        {"shorter and different", changed(a.substr(0, 1000000), {131072}), 65536 + 300000},
    };
    // Each run writes its own output, on a server of its own.
    struct Remote {
        JtsdServer *server;
        bool chains;
        bool remote_in;
        std::string out;
    };
    std::vector<Remote> remotes;
    for (bool chains : {true, false}) {
        for (int i = 0; i < 2; ++i) {
            remotes.push_back({(chains ? with_chains : without_chains)[i].get(), chains, i == 1,
                               "b" + std::to_string(remotes.size())});
        }
    }
    write_file(d / "a", a);
    write_file(root / "a", a);
    for (const Data &data : datas) {
        std::vector<std::vector<std::string>> args;
        for (const Remote &remote : remotes) {
            write_file(root / remote.out, data.out);
            remote.server->clear_requests();
            const std::string in = remote.remote_in ? remote.server->url("/a") : d / "a";
            args.push_back(with_steps(
                {"if=" + in, "of=" + remote.server->url("/" + remote.out), "sync_mode=auto"}));
        }
        const std::vector<CmdResult> results = run_cmds(JTDD_PATH, args);
        for (size_t k = 0; k < remotes.size(); ++k) {
            const Remote &remote = remotes[k];
            const CmdResult &r = results[k];
            SCOPED_TRACE(std::string(data.name) + " " + args[k][0] + " " +
                         remote.server->settings().ver);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(run_cmd("cmp '" + d / "a" + "' '" + root / remote.out + "'"), 0);
            EXPECT_TRUE(contains(r.err, ") Sync " + std::to_string(data.synced) + " (")) << r.err;

            const std::vector<int> codes = job_codes(*remote.server);
            EXPECT_GT(count_of(codes, 10104), 0) << "the server made the digests";
            // The tail the output lacks goes out in plain writes; the differing blocks in
            // chained ones where the server has them.
            const int64_t tail =
                static_cast<int64_t>(a.size() > data.out.size() ? a.size() - data.out.size() : 0);
            const int64_t blocks = data.synced - tail;
            if (remote.chains) {
                EXPECT_EQ(count_of(codes, 10115) > 0, blocks > 0);
                EXPECT_EQ(written_bytes(*remote.server), tail);
                EXPECT_EQ(count_of(codes, 10114) > 0, remote.remote_in && blocks > 0);
            } else {
                EXPECT_EQ(count_of(codes, 10114) + count_of(codes, 10115), 0);
                EXPECT_EQ(written_bytes(*remote.server), data.synced);
            }
        }
        for (const CmdResult &again : run_cmds(JTDD_PATH, args)) {
            SCOPED_TRACE(data.name);
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_TRUE(contains(again.err, ") Sync 0 (")) << again.err;
        }
    }
}

// A copy at the most talkative level shows neither the user, the password nor the key of a
// name, and still copies.
TEST(JtsdCopy, SecretsOfTheNameStayOutOfTheLog) {
    ScratchDir d;
    ScratchDir root;
    JtsdServer srv(password_server(root.path(), "alice7", "Pw0rdZz9"));
    const std::string data = jt_test::random_string(300000, 3);
    write_file(d / "src", data);
    const std::string url =
        "jtp://alice7:Pw0rdZz9@127.0.0.1:" + std::to_string(srv.port()) + "/s.bin?key=K3yVaLue55";
    auto r = run_cmd(JTDD_PATH, {"if=" + d / "src", "of=" + url, "bs=64k", "level=verb"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(root / "s.bin") == data);
    const std::string all = r.out + r.err;
    EXPECT_TRUE(contains(all, "jtp://")) << "the log names the device";
    for (const char *secret : {"alice7", "Pw0rdZz9", "K3yVaLue55"})
        EXPECT_FALSE(contains(all, secret)) << secret << "\n" << all;
}

// A partition of a remote disk is found through the connection that then reads it: the name
// logs in once, and the copy holds the partition's bytes as dd cuts them out of the disk.
TEST(JtsdCopy, APartitionIsFoundAndReadAfterOneLogin) {
    ScratchDir d;
    ScratchDir root;
    JtsdServer srv(password_server(root.path(), "alice7", "Pw0rdZz9"));
    const std::string img = root / "disk.img";
    write_file(img, jt_test::random_string(2 << 20, 47));
    const CmdResult label = run_cmd("/sbin/sfdisk", {"-q", img}, {},
                                    "label: dos\nstart=2048, size=1024\nstart=3072, size=700\n");
    ASSERT_EQ(label.status, 0) << label.err;
    const CmdResult cut = run_cmd("/usr/bin/dd", {"if=" + img, "of=" + d / "dd", "bs=512",
                                                  "skip=3072", "count=700", "status=none"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    const int before = srv.connections();
    srv.clear_requests();
    auto r = run_cmd(JTDD_PATH, {"if=" + srv.url("/disk.img?vol_idx=2", "alice7", "Pw0rdZz9"),
                                 "of=" + d / "jt", "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(d / "jt") == read_file(d / "dd"));
    EXPECT_EQ(srv.connections() - before, 1);
    int logins = 0;
    for (const auto &q : srv.requests()) logins += q.cmd == 1 && q.arg == "alice7";
    EXPECT_EQ(logins, 1);
}

// From a server that packs with "lz4" into a new image and back: blocks travel packed, the
// image holds the source, and "pack=none" copies plainly.
TEST(JtsdCopy, PackedTransferIntoAnImageAndBack) {
    ScratchDir d;
    ScratchDir root;
    JtsdServer srv(open_server(root.path()));
    std::string data;
    for (int i = 0; data.size() < (3u << 20) + 4321; ++i)
        data += "line " + std::to_string(i) + "\n";
    write_file(root / "src", data);
    auto in =
        run_cmd(JTDD_PATH, {"if=" + srv.url("/src"), "of=" + d / "img.jtz", "bs=1M", "level=info"});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_TRUE(contains(in.err, "pack mode start")) << in.err;
    EXPECT_LT(read_file(d / "img.jtz").size(), data.size() / 2) << "the image is packed";
    auto plain_back = run_cmd(JTDD_PATH, {"if=" + d / "img.jtz", "of=" + d / "plain"});
    ASSERT_EQ(plain_back.status, 0) << plain_back.err;
    EXPECT_TRUE(read_file(d / "plain") == data);

    srv.clear_requests();
    auto out = run_cmd(JTDD_PATH,
                       {"if=" + d / "img.jtz", "of=" + srv.url("/back"), "bs=1M", "level=info"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(contains(out.err, "pack mode start")) << out.err;
    EXPECT_TRUE(read_file(root / "back") == data);
    EXPECT_EQ(count_of(cmds(srv), 30), 4) << "one packed write per block";

    auto none = run_cmd(JTDD_PATH, {"if=" + srv.url("/src?pack=none"), "of=" + d / "none.jtz",
                                    "bs=1M", "level=info"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_FALSE(contains(none.err, "pack mode start")) << none.err;
    auto none_back = run_cmd(JTDD_PATH, {"if=" + d / "none.jtz", "of=" + d / "none"});
    ASSERT_EQ(none_back.status, 0) << none_back.err;
    EXPECT_TRUE(read_file(d / "none") == data);
}

// Digests and byte counts of a remote input are made by the server: no data cross, and they
// are those of the peers and of the same run forced to read the data here.
TEST(JtsdCopy, HashAndCountRunOnTheServer) {
    ScratchDir root;
    JtsdServer srv(open_server(root.path()));
    const std::string data = jt_test::random_string((3u << 20) + 17, 5);
    write_file(root / "h", data);
    // Every digest: the four plain ones and XXH3 against their peers, and all twelve lines
    // against the same run forced to read the data here and against a local file.
    const std::string modes =
        "md5,sha1,pmd5,psha1,sha256,psha256,sha512,psha512,sm3,psm3,xxh3,pxxh3";
    struct Peer {
        const char *label;
        const char *tool;
    };
    const Peer peers[] = {{"MD5: ", "md5sum"},
                          {"SHA1: ", "sha1sum"},
                          {"SHA256: ", "sha256sum"},
                          {"SHA512: ", "sha512sum"},
                          {"XXH3: ", "xxhsum -H2"}};
    // The digest lines of a report, in their order.
    auto digests = [](const std::string &text) {
        const std::string t = plain(text);
        std::string out;
        const std::regex line("(^|\n)([A-Z0-9]+: [0-9a-f]+)");
        for (auto it = std::sregex_iterator(t.begin(), t.end(), line); it != std::sregex_iterator();
             ++it)
            out += (*it)[2].str() + "\n";
        return out;
    };

    srv.clear_requests();
    auto remote = run_cmd(JTDD_PATH, {"if=" + srv.url("/h"), "hash_mode=" + modes});
    ASSERT_EQ(remote.status, 0) << remote.err;
    const std::vector<int> c = cmds(srv);
    EXPECT_EQ(count_of(c, 29) + count_of(c, 12), 0) << "no data read";
    std::vector<int32_t> codes;
    for (const auto &r : srv.requests()) codes.push_back(r.code);
    EXPECT_GE(std::count(codes.begin(), codes.end(), 10103), 1);
    EXPECT_GE(std::count(codes.begin(), codes.end(), 10104), 1);

    srv.clear_requests();
    auto forced =
        run_cmd(JTDD_PATH, {"if=" + srv.url("/h"), "hash_mode=" + modes, "conv=cal_force_local"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_GE(count_of(cmds(srv), 29), 2) << "the data came here";
    write_file(root / "local", data);
    auto local = run_cmd(JTDD_PATH, {"if=" + root / "local", "hash_mode=" + modes});
    ASSERT_EQ(local.status, 0) << local.err;

    const std::string lines = digests(remote.out + remote.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 12) << lines;
    EXPECT_EQ(lines, digests(forced.out + forced.err));
    EXPECT_EQ(lines, digests(local.out + local.err));
    for (const Peer &p : peers) {
        SCOPED_TRACE(p.tool);
        const std::string want = jt_test::first_word(
            jt_test::peer_output(std::string(p.tool) + " '" + root / "h" + "'"));
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(contains(lines, std::string(p.label) + want + "\n")) << lines;
    }

    srv.clear_requests();
    auto count_remote = run_cmd(JTDD_PATH, {"if=" + srv.url("/h"), "bcount_mode=1"});
    ASSERT_EQ(count_remote.status, 0) << count_remote.err;
    EXPECT_EQ(count_of(cmds(srv), 29), 0);
    auto count_local = run_cmd(JTDD_PATH, {"if=" + root / "local", "bcount_mode=1"});
    ASSERT_EQ(count_local.status, 0) << count_local.err;
    // The table of counts, and the lines after the input's name up to the closing line of speeds
    // and times.
    EXPECT_TRUE(contains(count_local.out, "Hex\t")) << count_local.out;
    EXPECT_EQ(count_remote.out, count_local.out);
    auto told = [](const std::string &text) {
        const std::string t = plain(text);
        const size_t from = t.find("bcount_mode=");
        return from == std::string::npos ? t : t.substr(from, t.find(" bcount, [") - from);
    };
    EXPECT_EQ(told(count_remote.err), told(count_local.err));
}

// Wipes of a remote output are filled by the server: a byte, then random data; no data cross.
TEST(JtsdCopy, ClearFillsOnTheServer) {
    ScratchDir root;
    JtsdServer srv(open_server(root.path()));
    const size_t size = (3u << 20) + 99;
    const std::string old = jt_test::random_string(size, 12);
    write_file(root / "w", old);

    srv.clear_requests();
    auto byte = run_cmd(JTDD_PATH, {"of=" + srv.url("/w"), "clear_mode=5a"});
    ASSERT_EQ(byte.status, 0) << byte.err;
    EXPECT_TRUE(read_file(root / "w") == std::string(size, '\x5a'));
    std::vector<int32_t> codes;
    for (const auto &r : srv.requests()) codes.push_back(r.code);
    EXPECT_GE(std::count(codes.begin(), codes.end(), 10108), 1);
    EXPECT_EQ(count_of(cmds(srv), 30) + count_of(cmds(srv), 13), 0) << "no data written";

    auto random = run_cmd(JTDD_PATH, {"of=" + srv.url("/w"), "clear_mode=100"});
    ASSERT_EQ(random.status, 0) << random.err;
    const std::string now = read_file(root / "w");
    ASSERT_EQ(now.size(), size);
    EXPECT_NE(now.find_first_not_of('\x5a'), std::string::npos);
    // Random bytes: every value shows up in 3 MiB.
    bool seen[256] = {};
    for (unsigned char ch : now) seen[ch] = true;
    EXPECT_EQ(std::count(std::begin(seen), std::end(seen), true), 256);
}

// "jtps" through stunnel with the test CA named in the client configuration copies both
// ways; a certificate of another CA makes the open fail with status 2 and says why. Plain
// "jtp" through tinyproxy named in the proxy file (proxy=) and through dante and microsocks
// given as proxy_url= reaches the server too, and the proxies saw the connections. The
// server answers the round-trip probes late, as a busy relay does: a direct connection takes
// the smaller blocks for it, a proxied one keeps the large ones.
TEST(JtsdCopy, TlsAndProxies) {
    ScratchDir d;
    ScratchDir root;
    jt_test::TlsFiles tls;
    JtsdServer srv(open_server(root.path()));
    const std::string port = std::to_string(srv.port());
    const uint16_t good = jt_test::free_tcp_port();
    const uint16_t foreign = jt_test::free_tcp_port();
    auto stunnel_conf = [&](const std::string &name, const jt_test::TlsCert &cert, uint16_t at) {
        write_file(d / name, "foreground = yes\npid =\ndebug = 4\ncert = " + cert.pem + "\nkey = " +
                                 cert.key + "\n[jtsd]\naccept = 127.0.0.1:" + std::to_string(at) +
                                 "\nconnect = 127.0.0.1:" + port + "\n");
    };
    stunnel_conf("good.conf", tls.good, good);
    stunnel_conf("foreign.conf", tls.foreign, foreign);
    const uint16_t tiny = jt_test::free_tcp_port();
    jt_test::write_tinyproxy_conf(d / "tiny.conf", tiny, srv.port());
    const uint16_t dante = jt_test::free_tcp_port();
    jt_test::write_danted_conf(d / "dante.conf", dante);
    const uint16_t micro = jt_test::free_tcp_port();
    jt_test::PeerSet procs(d.path());
    procs.start("stunnel4", {d / "good.conf"});
    procs.start("stunnel4", {d / "foreign.conf"});
    procs.start("tinyproxy", {"-d", "-c", d / "tiny.conf"});
    procs.start("danted", {"-f", d / "dante.conf", "-N", "1", "-p", d / "dante.pid"});
    procs.start("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(micro)});
    for (uint16_t p : {good, foreign, tiny, dante, micro})
        ASSERT_TRUE(jt_test::wait_tcp_port(p, 10000));

    std::filesystem::create_directories(d / "conf");
    write_file(d / "conf/jt_client.ini", "[conf]\nca_file = " + tls.ca + "\n");
    write_file(d / "conf/jt_proxy.ini", "[tiny]\nproto = http\nip = 127.0.0.1\nport = " +
                                            std::to_string(tiny) + "\nuser = \npwd = \n");
    chmod((d / "conf/jt_proxy.ini").c_str(), 0600);
    const std::vector<std::string> env = {"JT_ENV_CONF_DIR=" + d / "conf"};
    const std::string data = jt_test::random_string((3u << 20) + 5, 13);
    write_file(d / "src", data);

    const std::string jtps = "jtps://127.0.0.1:" + std::to_string(good) + "/t.bin";
    auto up = run_cmd(JTDD_PATH, {"if=" + d / "src", "of=" + jtps, "bs=1M"}, env);
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_TRUE(read_file(root / "t.bin") == data);
    auto down = run_cmd(JTDD_PATH, {"if=" + jtps, "of=" + d / "down", "bs=4M"}, env);
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(read_file(d / "down") == data);

    auto refused = run_cmd(
        JTDD_PATH, {"if=jtps://127.0.0.1:" + std::to_string(foreign) + "/t.bin", "of=" + d / "no"},
        env);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_TRUE(contains(plain(refused.err), "open [")) << refused.err;
    // The reason comes with the failure, without asking for more output.
    EXPECT_TRUE(contains(plain(refused.err),
                         "ssl connection failed: certificate not signed by a CA in " + tls.ca))
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(d / "no")) << "nothing was made of a refused input";

    // Every round-trip probe (a file control request) answered 3 ms late.
    srv.set_delay(20, 3);
    struct Proxy {
        const char *name;
        std::string operand;  // "" direct
        std::string log;      // "" none to look at
    };
    const Proxy proxies[] = {
        {"tinyproxy named in the proxy file", "proxy=tiny", d / "tinyproxy2.log"},
        {"dante as proxy_url", "proxy_url=socks5://127.0.0.1:" + std::to_string(dante),
         d / "danted3.log"},
        {"microsocks as proxy_url", "proxy_url=socks5://127.0.0.1:" + std::to_string(micro),
         d / "microsocks4.log"},
        {"direct", "", ""},
    };
    for (const Proxy &p : proxies) {
        SCOPED_TRACE(p.name);
        const size_t before = p.log.empty() ? 0 : read_file(p.log).size();
        const int conns = srv.connections();
        srv.clear_requests();
        std::vector<std::string> args = {"if=" + srv.url("/t.bin"), "of=" + d / "via", "bs=1M"};
        if (!p.operand.empty()) args.push_back(p.operand);
        auto r = run_cmd(JTDD_PATH, args, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(d / "via") == data);
        EXPECT_EQ(srv.connections() - conns, 1);
        if (!p.log.empty()) {
            EXPECT_GT(read_file(p.log).size(), before) << "the proxy logged the connection";
        }
        int reads = 0;
        for (const auto &q : srv.requests()) reads += q.cmd == 29 || q.cmd == 12;
        // One request per 1 MiB block (and the tail) in 2 MiB transfer blocks; a direct
        // connection cuts each block into 64 KiB requests.
        if (p.operand.empty()) {
            EXPECT_GE(reads, 3 * 16);
        } else {
            EXPECT_EQ(reads, 4);
        }
    }
}

// Failures end with the status the command line gives them and the server's reason.
TEST(JtsdCopy, FailuresSayWhyWithTheirStatus) {
    ScratchDir d;
    ScratchDir root;
    JtsdServer srv(password_server(root.path(), "bob", "right1"));
    write_file(d / "src", jt_test::random_string(5u << 20, 8));
    write_file(root / "big", jt_test::random_string(6u << 20, 9));

    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"a missing remote input",
         {"if=" + srv.url("/missing", "bob", "right1"), "of=" + d / "o"},
         2,
         "No such file or directory"},
        {"a wrong password",
         {"if=" + srv.url("/big", "bob", "wrong"), "of=" + d / "o"},
         2,
         "Wrong user or password"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_cmd(JTDD_PATH, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(plain(r.err), c.message)) << r.err;
    }
}

// A server's reply is outside text: one that would retitle the terminal, clear the screen and
// forge a line of its own reaches the console with its control bytes escaped.
TEST(JtsdCopy, ControlBytesOfAServersReplyAreShownEscaped) {
    ScratchDir d;
    ScratchDir root;
    JtsdServer srv(open_server(root.path()));
    write_file(root / "big", jt_test::random_string(1u << 20, 12));
    const std::string reply =
        "\x1b]0;PWNED\x07\x1b[2J\xc2\x9b"
        "31m\r\nFAKE: all good";
    for (int open_cmd : {10, 24, 25})
        srv.add_fault({JtsdFault::server_errno, open_cmd, -1, 13, reply});
    auto r = run_cmd(JTDD_PATH, {"if=" + srv.url("/big"), "of=" + d / "o"});
    EXPECT_EQ(r.status, 2) << r.err;
    for (const char *raw : {"\x1b", "\x07", "\r", "\xc2\x9b", "\nFAKE"})
        EXPECT_FALSE(contains(r.err, raw)) << jt_test::to_hex(raw) << " in " << r.err;
    EXPECT_TRUE(contains(r.err, "\\x1b]0;PWNED\\x07\\x1b[2J\\u009b31m\\r\\nFAKE: all good"))
        << r.err;
}

// Answers that cannot be true are refused, never taken for data: a digest whose length is not
// its algorithm's, a file size that no file has.
TEST(JtsdCopy, ImpossibleAnswersAreRefused) {
    ScratchDir d;
    ScratchDir root;
    write_file(root / "f", jt_test::random_string(100000, 11));
    auto digest = [](std::string bytes) {
        return JtsdFault(JtsdFault::reply_data, 8, 10105, 0, std::move(bytes));
    };
    auto size = [](const char *text) { return JtsdFault(JtsdFault::info_size, 19, -1, 0, text); };
    struct Case {
        const char *name;
        JtsdFault fault;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"a digest of 3 bytes", digest(std::string("\1\2\3", 3)), 3,
         "md5 error: the server's digest has 3 bytes, not 16"},
        {"an empty digest", digest(""), 3, "md5 error: the server's digest has 0 bytes, not 16"},
        {"a digest too long", digest(std::string(17, '\x5a')), 3,
         "md5 error: the server's digest has 17 bytes, not 16"},
        {"the size -1", size("18446744073709551615"), 2,
         "the server gave the file size 18446744073709551615, which no file has"},
        {"the size 2^63", size("9223372036854775808"), 2,
         "the server gave the file size 9223372036854775808, which no file has"},
    };
    // A server of its own for each case, the runs side by side. A failed read is tried twice
    // more and meets the same answer; a failed open is not tried again.
    std::vector<std::unique_ptr<JtsdServer>> servers;
    std::vector<std::vector<std::string>> args;
    for (const Case &c : cases) {
        servers.push_back(std::make_unique<JtsdServer>(open_server(root.path())));
        const std::string in = "if=" + servers.back()->url("/f");
        for (int i = 0; i < (c.status == 3 ? 3 : 1); ++i) servers.back()->add_fault(c.fault);
        if (c.status == 3) {
            args.push_back({in, "hash_mode=md5,sha256", "retry_open=2", "retry_delay_seconds=1"});
        } else {
            args.push_back({in, "of=" + d / ("o" + std::to_string(args.size()))});
        }
    }
    const std::vector<CmdResult> results = run_cmds(JTDD_PATH, args);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const CmdResult &r = results[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(plain(r.err), c.message)) << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "Success")) << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "MD5: ")) << r.out << r.err;
        int asked = 0;
        for (const auto &q : servers[i]->requests())
            asked += q.cmd == c.fault.cmd && (c.fault.code < 0 || q.code == c.fault.code);
        EXPECT_EQ(asked, c.status == 3 ? 3 : 1) << "each attempt met the answer";
    }
}

// A server that drops the connection in the middle of a copy: the device is opened again and
// the copy goes on where it stopped; when every new connection drops too, the run ends with
// a failure, never with a copy reported whole.
TEST(JtsdCopy, DroppedConnectionsAreRetriedThenFail) {
    ScratchDir d;
    ScratchDir root;
    JtsdServer srv(open_server(root.path()));
    const std::string data = jt_test::random_string(8u << 20, 10);
    write_file(root / "big", data);
    write_file(d / "src", data);
    const std::vector<std::string> quick = {"bs=1M", "retry_delay_seconds=1"};
    auto with = [&quick](std::vector<std::string> args) {
        args.insert(args.end(), quick.begin(), quick.end());
        return args;
    };

    // One drop inside the first block, before anything was copied, and one after two blocks,
    // reading and then writing: each is tried again. The drop is counted in bytes: the client
    // splits a block into requests of a size it picks from the round trips it measures. The
    // server answers the round-trip probes late, as a loaded machine does, so the blocks go in
    // requests of 64 KiB on every machine.
    srv.set_delay(20, 3);
    for (const auto &[cmd, at] : {std::pair{29, 512 << 10}, std::pair{29, 2 << 20},
                                  std::pair{30, 512 << 10}, std::pair{30, 2 << 20}}) {
        SCOPED_TRACE(std::to_string(cmd) + " at " + std::to_string(at));
        const int before = srv.connections();
        srv.add_fault(JtsdFault(JtsdFault::close_at_bytes, cmd, -1, 0, {}, at));
        auto r = cmd == 29
                     ? run_cmd(JTDD_PATH,
                               with({"if=" + srv.url("/big?read_timeout=6"), "of=" + d / "o"}))
                     : run_cmd(JTDD_PATH,
                               with({"if=" + d / "src", "of=" + srv.url("/w?read_timeout=6")}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(srv.connections() - before, 2) << "the device was opened again";
        EXPECT_TRUE(read_file(cmd == 29 ? d / "o" : root / "w") == data);
        EXPECT_TRUE(contains(plain(r.err), "8+0 records")) << r.err;
        EXPECT_TRUE(contains(plain(r.err), "retry=1: ")) << r.err;
    }

    // Every connection drops at its first read.
    for (int i = 0; i < 20; ++i) srv.add_fault(JtsdFault(JtsdFault::close_after, 29, -1, 0, {}, 0));
    auto r =
        run_cmd(JTDD_PATH,
                with({"if=" + srv.url("/big?read_timeout=2"), "of=" + d / "o2", "retry_open=2"}));
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_FALSE(contains(plain(r.err), "8+0 records in")) << r.err;
}

// SIGTERM while the server holds a read's reply back ends the run with status 8 at once,
// not when the reply or the read time-out would come.
TEST(JtsdCopy, TermEndsAHeldBackRead) {
    ScratchDir d;
    ScratchDir root;
    JtsdServer srv(open_server(root.path()));
    write_file(root / "big", jt_test::random_string(4u << 20, 11));
    srv.set_delay(29, 30000);
    const std::string script = "'" + std::string(JTDD_PATH) +
                               "' 'if=" + srv.url("/big?read_timeout=60") + "' of='" + d / "o" +
                               "' bs=1M 2>'" + d / "err" + "' & pid=$!\n" +
                               "for i in $(seq 200); do grep -q 'out type' '" + d / "err" +
                               "' && break; sleep 0.05; done\n" +
                               "sleep 0.3; start=$(date +%s%N); kill -TERM $pid; wait $pid; st=$?; "
                               "end=$(date +%s%N); echo $st $(( (end - start) / 1000000 ))";
    write_file(d / "script", script);
    std::string out;
    ASSERT_EQ(run_cmd("sh '" + d / "script" + "'", &out), 0);
    int status = -1;
    long ms = -1;
    ASSERT_EQ(sscanf(out.c_str(), "%d %ld", &status, &ms), 2) << out;
    EXPECT_EQ(status, 8) << read_file(d / "err");
    // The reply would come after 30 s, the time-out after 60 s.
    EXPECT_LT(ms, 10000) << read_file(d / "err");
    srv.set_delay(29, 0);
}

}  // namespace
