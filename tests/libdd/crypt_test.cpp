// Stream encryption of a copy, checked against an independent AES-XTS reference in Python:
// what is written enciphered, that deciphering gives the data back, what set-up refuses, and
// that a block the cipher fails on is never written.
#include <gtest/gtest.h>

#include <string>

#include "libdd/dd_run.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"

namespace {

using jt_test::contains;
using jt_test::dd_run_args;
using jt_test::EnvVar;
using jt_test::read_file;
using jt_test::same_bytes;
using jt_test::ScratchDir;
using jt_test::write_file;

// The reference's transform of data as the bytes at offset of a device.
std::string reference(const ScratchDir &d, const std::string &key_text, const char *op,
                      int64_t offset, const std::string &data) {
    std::string key = key_text.substr(0, 32);
    key.resize(32, '\0');
    write_file(d / "ref_in", data);
    write_file(d / "ref_cases", std::string(op) + " " + std::to_string(offset) + " " +
                                    std::to_string(data.size()) + "\n");
    int status = -1;
    jt_test::peer_output("python3 '" + std::string(JT_SOURCE_DIR) + "/tests/support/xts_ref.py' " +
                             jt_test::to_hex(key.data(), key.size()) + " '" + d / "ref_in" + "' '" +
                             d / "ref_out" + "' < '" + d / "ref_cases" + "'",
                         &status);
    EXPECT_EQ(status, 0);
    return read_file(d / "ref_out");
}

// Enciphering writes what the reference makes of the data at each input offset, the short
// tail included; deciphering the result with the same name and key restores the data, also
// when skip and seek move both offsets alike.
TEST(StreamCipher, RoundTripMatchesTheReference) {
    const std::string key = "k3y-text";
    EnvVar name("JT_CRYPT_NAME", "aes");
    EnvVar key_var("JT_CRYPT_KEY", key);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        size_t start;  // bytes skipped on the input and sought on the output
    };
    const Case cases[] = {
        {"whole file with a short tail", {"bs=64k"}, 0},
        {"re-blocked", {"ibs=4096", "obs=1000"}, 0},
        {"skip and seek alike", {"bs=4096", "skip=2", "seek=2"}, 8192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        const std::string plain = jt_test::random_string(3 * 65536 + 1000, 21);
        write_file(d / "plain", plain);
        std::vector<std::string> enc = {"if=" + d / "plain", "of=" + d / "enc"};
        enc.insert(enc.end(), c.args.begin(), c.args.end());
        auto r = dd_run_args(enc);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "JT_CRYPT_NAME=aes\nJT_CRYPT_KEY=_\nJT_CRYPT_ENC=1\n"))
            << r.err;
        EXPECT_FALSE(contains(r.err + r.out, key));
        const std::string body = read_file(d / "enc").substr(c.start);
        EXPECT_TRUE(same_bytes(
            body, reference(d, key, "enc", static_cast<int64_t>(c.start), plain.substr(c.start))));

        EnvVar dec("JT_CRYPT_ENC", "0");
        std::vector<std::string> back = {"if=" + d / "enc", "of=" + d / "back"};
        back.insert(back.end(), c.args.begin(), c.args.end());
        r = dd_run_args(back);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(d / "back").substr(c.start), plain.substr(c.start)));
    }
}

// Without JT_CRYPT_KEY a key from the kernel enciphers the data, and the user is told that
// nobody can decipher it; two runs give different outputs.
TEST(StreamCipher, RandomKeyWarns) {
    ScratchDir d;
    const std::string plain = jt_test::random_string(8192, 22);
    write_file(d / "plain", plain);
    EnvVar name("JT_CRYPT_NAME", "aes");
    EnvVar key("JT_CRYPT_KEY", nullptr);
    auto a = dd_run_args({"if=" + d / "plain", "of=" + d / "a", "bs=4096"});
    auto b = dd_run_args({"if=" + d / "plain", "of=" + d / "b", "bs=4096"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(contains(a.err, "the output cannot be deciphered")) << a.err;
    EXPECT_FALSE(contains(a.err, "JT_CRYPT_KEY=")) << a.err;
    EXPECT_NE(read_file(d / "a"), plain);
    EXPECT_NE(read_file(d / "a"), read_file(d / "b"));
}

// Set-up refuses what the cipher cannot honour, before anything is opened.
TEST(StreamCipher, SetUpRefusals) {
    ScratchDir d;
    write_file(d / "plain", jt_test::random_string(8192, 23));
    struct Case {
        const char *name;
        const char *cipher;
        const char *enc;
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {"a direction that is neither 0 nor 1", "aes", "2", {}, "JT_CRYPT_ENC=[2] error"},
        {"a direction with a blank", "aes", " 1", {}, "JT_CRYPT_ENC=[ 1] error"},
        {"an unknown cipher", "des", nullptr, {}, "cipher_bs_open [des] failed"},
        {"ibs not whole units", "aes", nullptr, {"bs=1000"}, "ibs=1000 error"},
        {"a skip inside a unit",
         "aes",
         nullptr,
         {"iflag=skip_bytes", "skip=100"},
         "skip offset=100 seek offset=0 error"},
        {"a seek inside a unit",
         "aes",
         nullptr,
         {"oflag=seek_bytes", "seek=1000"},
         "seek offset=1000 error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar name("JT_CRYPT_NAME", c.cipher);
        EnvVar key("JT_CRYPT_KEY", "k");
        EnvVar enc("JT_CRYPT_ENC", c.enc);
        // An output that is there already stays as it was.
        write_file(d / "out", "older output");
        std::vector<std::string> args = {"if=" + d / "plain", "of=" + d / "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(contains(r.err, "records in")) << r.err;
        EXPECT_EQ(read_file(d / "out"), "older output");
    }
}

// A block the cipher refuses (a short read left the next block off its unit) ends the run:
// what was written before stays, the block is never written as it was read.
TEST(StreamCipher, ACipherFailureFailsTheRun) {
    ScratchDir d;
    const std::string plain = jt_test::random_string(4 * 4096, 24);
    write_file(d / "plain", plain);
    EnvVar name("JT_CRYPT_NAME", "aes");
    EnvVar key("JT_CRYPT_KEY", "k");
    auto r = dd_run_args(
        {"if=fault://" + d / "plain" + "?short_read=4196", "of=" + d / "out", "bs=4096"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "offset=4196 len=4096 error: the block cannot be enciphered"))
        << r.err;
    const std::string out = read_file(d / "out");
    EXPECT_EQ(out.size(), 4196u);
    EXPECT_EQ(out.find(plain.substr(4196, 64)), std::string::npos);
    EXPECT_TRUE(same_bytes(out, reference(d, "k", "enc", 0, plain.substr(0, 4096)) +
                                    reference(d, "k", "enc", 4096, plain.substr(4096, 100))));
}

}  // namespace
