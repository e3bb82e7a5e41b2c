// Packing ahead on the pool: a copy of plain blocks into a JTZ image gives the image a
// one-thread copy gives (but for its GUID), fails where and how that copy fails, stays off
// where packed writes would skip a cipher, and digests the plain data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libdd/dd_run.h"
#include "support/env_var.h"
#include "support/fault_file.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/one_cpu.h"
#include "support/peer_run.h"
#include "support/test_data.h"

using jt_test::contains;
using jt_test::dd_run_args;
using jt_test::DdResult;
using jt_test::EnvVar;
using jt_test::read_file;
using jt_test::same_bytes;
using jt_test::ScratchDir;

namespace {

constexpr size_t kBlock = 16384;  // bs=16k: more blocks than the pool has slots

// Blocks that pack well and blocks that do not, a random block, a hole of zero blocks in the
// file and a short last block.
std::string make_input(const std::string &path) {
    const std::string head =
        jt_test::mixed_bytes(20 * kBlock, 41) + jt_test::random_string(kBlock, 42);
    const std::string hole(4 * kBlock, '\0');
    const std::string tail = jt_test::mixed_bytes(20 * kBlock + 1000, 43);
    std::ofstream f(path, std::ios::binary);
    f.write(head.data(), static_cast<std::streamsize>(head.size()));
    f.seekp(static_cast<std::streamoff>(hole.size()), std::ios::cur);
    f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    return head + hole + tail;
}

// The image with its GUID (bytes 48 to 63), which every new image draws afresh, blanked.
std::string masked(std::string image) {
    if (image.size() >= 64) image.replace(48, 16, 16, '\0');
    return image;
}

struct Copy {
    DdResult r;
    bool packed_ahead;  // the run packed on the pool
    std::string pool;   // how: its blocks and threads
};

// One copy with the pool on or off; its log tells whether the pool packed.
Copy run_copy(std::vector<std::string> args, bool pool) {
    if (!pool) args.push_back("disable_pack_ahead=1");
    jt_test::LogCapture log;
    // dd_run_args puts the level back after the run.
    DdResult r = dd_run_args(args, [](dd_options &) { log2_set_level(nullptr, LOG2_INFO); });
    std::string pool_text;
    for (const jt_test::LoggedLine &l : log.lines())
        if (contains(l.text, "pack ahead:")) pool_text = l.text;
    return {r, log.has(LOG2_INFO, "pack ahead:"), pool_text};
}

// The data of an image, read back through a copy to a plain file.
std::string image_data(const ScratchDir &d, const std::string &image) {
    const DdResult r = dd_run_args({"if=" + image, "of=" + d / "back", "bs=64k"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(d / "back");
}

// The lines of the report that a pool must not change (without the time and speed).
std::string records(const std::string &err) {
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(at, end - at);
        if (contains(line, "records ") || contains(line, " copied"))
            out += line.substr(0, line.find(", [")) + "\n";
        at = end + 1;
    }
    return out;
}

// The same copies with and without the pool write the same image, whatever the blocks hold
// and however the copy is cut; the image reads back as the input.
TEST(PackAhead, ImageEqualsTheOneThreadCopy) {
    ScratchDir d;
    const std::string in = make_input(d / "in");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string want;  // what the image holds
    };
    std::string padded = in;
    padded.resize((in.size() + kBlock - 1) / kBlock * kBlock, '\0');
    const Case cases[] = {
        {"whole input", {}, in},
        {"count inside the input", {"count=27"}, in.substr(0, 27 * kBlock)},
        {"skip", {"skip=3"}, in.substr(3 * kBlock)},
        {"short last block padded", {"conv=sync"}, padded},
        {"digest of the plain data", {"status=md5"}, in},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string images[2];
        for (bool pool : {true, false}) {
            const std::string img = d / (pool ? "pool.jtz" : "serial.jtz");
            std::filesystem::remove(img);
            std::vector<std::string> args = {"if=" + d / "in", "of=" + img, "bs=16k"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Copy k = run_copy(args, pool);
            ASSERT_EQ(k.r.status, 0) << k.r.err;
            EXPECT_EQ(k.packed_ahead, pool);
            images[pool ? 0 : 1] = read_file(img);
            if (contains(c.name, "digest")) {
                const std::string md5 =
                    jt_test::first_word(jt_test::peer_output("md5sum '" + d / "in" + "'"));
                EXPECT_EQ(jt_test::plain(k.r.out), "MD5: " + md5 + "\n");
            }
        }
        EXPECT_TRUE(same_bytes(masked(images[0]), masked(images[1])));
        EXPECT_NE(images[0].substr(48, 16), images[1].substr(48, 16));
        EXPECT_TRUE(same_bytes(image_data(d, d / "pool.jtz"), c.want));
    }
}

// Blocks too small to be worth a hand-over are packed in turn even with the pool on; a copy
// held to one processor packs ahead on one worker. Either way the image is the one-thread
// copy's.
TEST(PackAhead, SmallBlocksInTurnOneProcessorOnOneWorker) {
    ScratchDir d;
    const std::string in = make_input(d / "in");
    struct Case {
        const char *name;
        const char *bs;
        bool one_cpu;
        bool ahead;  // the pool packs
    };
    const Case cases[] = {
        {"512-byte blocks", "bs=512", false, false},
        {"8 KiB blocks", "bs=8k", false, false},
        {"16 KiB blocks", "bs=16k", false, true},
        {"one processor", "bs=16k", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jt_test::OneProcessor one(c.one_cpu);
        ASSERT_TRUE(one.ok());
        std::string images[2];
        for (bool pool : {true, false}) {
            const std::string img = d / (pool ? "pool.jtz" : "serial.jtz");
            std::filesystem::remove(img);
            const Copy k = run_copy({"if=" + d / "in", "of=" + img, c.bs}, pool);
            ASSERT_EQ(k.r.status, 0) << k.r.err;
            EXPECT_EQ(k.packed_ahead, pool && c.ahead);
            if (pool && c.one_cpu) {
                EXPECT_TRUE(contains(k.pool, "blocks on 1 threads")) << k.pool;
            }
            images[pool ? 0 : 1] = read_file(img);
        }
        EXPECT_TRUE(same_bytes(masked(images[0]), masked(images[1])));
        EXPECT_TRUE(same_bytes(image_data(d, d / "pool.jtz"), in));
    }
}

// A block that cannot be read or written stops the copy, or is filled, exactly as without the
// pool: the same status, the same report, the same image; a retry goes on where the serial
// copy goes on.
TEST(PackAhead, FailuresEndTheCopyAsWithoutThePool) {
    ScratchDir d;
    const std::string in = make_input(d / "in");
    const std::string fault = "fault://" + d / "in";
    const int64_t bad = 13 * kBlock + 100;  // inside block 13
    // Where the image's record of block 13 begins: the size of an image of 13 blocks.
    ASSERT_EQ(dd_run_args({"if=" + d / "in", "of=" + d / "head.jtz", "bs=16k", "count=13"}).status,
              0);
    const int64_t record13 = static_cast<int64_t>(std::filesystem::file_size(d / "head.jtz"));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int64_t write_fault;  // file offset of the image whose write fails, or -1
        int status;
    };
    const Case cases[] = {
        {"unreadable sector: only that sector is zeros",
         {"if=" + fault + "?fail_read=" + std::to_string(bad)},
         -1,
         0},
        {"a device that went away stops the copy",
         {"if=" + fault + "?fail_read=" + std::to_string(bad) + ":-258"},
         -1,
         1},
        {"failed read, then a retry gets past it",
         {"if=" + fault + "?fail_read=" + std::to_string(bad) + ":-38&max_hits=1"},
         -1,
         0},
        {"failed write of the image (no space left)", {"if=" + d / "in"}, record13, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string images[2], reports[2];
        for (bool pool : {true, false}) {
            const int i = pool ? 0 : 1;
            const std::string img = d / (pool ? "pool.jtz" : "serial.jtz");
            std::filesystem::remove(img);
            std::vector<std::string> args = {"of=" + img, "bs=16k", "retry_open=1",
                                             "retry_delay_seconds=0"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            jt_test::fault_bd_reset_hits();
            Copy k;
            {
                jt_test::FaultFile faults(d.path());
                faults.only(img);
                faults.fail_write_at(c.write_fault);
                k = run_copy(args, pool);
            }
            EXPECT_EQ(k.r.status, c.status) << k.r.err;
            EXPECT_EQ(k.packed_ahead, pool);
            images[i] = read_file(img);
            reports[i] = records(k.r.err);
        }
        EXPECT_TRUE(same_bytes(masked(images[0]), masked(images[1])));
        EXPECT_EQ(reports[0], reports[1]);
        if (c.status == 0) {
            std::string want = in;
            if (contains(c.name, "unreadable")) want.replace(13 * kBlock, 512, 512, '\0');
            EXPECT_TRUE(same_bytes(image_data(d, d / "pool.jtz"), want));
        }
    }
}

// Packed writes pass the layer's cipher by, and the stream cipher works on the data read: with
// either, the copy packs in turn, and the image deciphers to the input.
TEST(PackAhead, OffWhereACipherIsOnTheWay) {
    ScratchDir d;
    std::string in = make_input(d / "in");
    // Whole units: the device's cipher takes no other writes.
    in.resize(in.size() / 512 * 512);
    std::filesystem::resize_file(d / "in", in.size());
    {
        SCOPED_TRACE("the image's device enciphers");
        const std::string key = "?alg=aes&key=" + std::string(64, '7');
        const Copy k = run_copy({"if=" + d / "in", "of=" + d / "dev.jtz" + key, "bs=16k"}, true);
        ASSERT_EQ(k.r.status, 0) << k.r.err;
        EXPECT_FALSE(k.packed_ahead);
        EXPECT_TRUE(same_bytes(image_data(d, d / "dev.jtz" + key), in));
    }
    {
        SCOPED_TRACE("a stream cipher");
        EnvVar name("JT_CRYPT_NAME", "aes");
        EnvVar key_var("JT_CRYPT_KEY", "k3y-text");
        const Copy k = run_copy({"if=" + d / "in", "of=" + d / "stream.jtz", "bs=16k"}, true);
        ASSERT_EQ(k.r.status, 0) << k.r.err;
        EXPECT_FALSE(k.packed_ahead);
        EnvVar dec("JT_CRYPT_ENC", "0");
        EXPECT_TRUE(same_bytes(image_data(d, d / "stream.jtz"), in));
    }
}

}  // namespace
