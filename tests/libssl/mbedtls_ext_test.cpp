// TLS library additions: PKCS#1 v1.5 RSA both ways against openssl pkeyutl, the length limits,
// every bad padding layout refused alike, kernel randomness in the padding, and the ciphersuite
// dump. The keys are committed fixtures (tests/libssl/data); openssl derives the public halves.
#include "libssl/mbedtls_ext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/memory/random.h"
#include "libssl/mbedtls_compat.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/run_cmd.h"

#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>

namespace {

using jt_test::LogCapture;
using jt_test::ScratchDir;
using Bytes = std::vector<unsigned char>;

std::string fixture(const std::string &name) {
    return std::string(JT_SOURCE_DIR) + "/tests/libssl/data/" + name;
}

struct PkFree {
    void operator()(mbedtls_pk_context *pk) const {
        mbedtls_pk_free(pk);
        delete pk;
    }
};
using Pk = std::unique_ptr<mbedtls_pk_context, PkFree>;

// A key of the fixtures: its private context, its public-only context and the PEM paths.
struct Key {
    std::string priv_path;
    std::string pub_path;
    Pk priv;
    Pk pub;
    size_t k = 0;
    mbedtls_rsa_context *rsa() const { return mbedtls_pk_rsa(*priv); }
    mbedtls_rsa_context *rsa_pub() const { return mbedtls_pk_rsa(*pub); }
};

Key load_key(const ScratchDir &dir, const std::string &name) {
    Key key;
    key.priv_path = fixture(name + ".pem");
    key.pub_path = dir.file(name + ".pub.pem");
    EXPECT_EQ(jt_test::run_cmd("openssl pkey -in '" + key.priv_path + "' -pubout -out '" +
                               key.pub_path + "'"),
              0);
    key.priv.reset(new mbedtls_pk_context);
    mbedtls_pk_init(key.priv.get());
    // The wrapper calls mbedTLS through the table of the TLS code, bound when it loads it.
    EXPECT_EQ(mbedtls_lib_load(), 0);
    EXPECT_EQ(
        jt_pk_parse_keyfile(key.priv.get(), key.priv_path.c_str(), nullptr, pl_rand_fill, nullptr),
        0);
    key.pub.reset(new mbedtls_pk_context);
    mbedtls_pk_init(key.pub.get());
    EXPECT_EQ(mbedtls_pk_parse_public_keyfile(key.pub.get(), key.pub_path.c_str()), 0);
    key.k = mbedtls_rsa_get_len(key.rsa());
    return key;
}

// The keys, loaded once for the suite.
struct Keys {
    ScratchDir dir;
    Key k2048 = load_key(dir, "rsa2048");
    Key k4096 = load_key(dir, "rsa4096");
    Key k8192 = load_key(dir, "rsa8192");
};

class RsaPkcs1 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { keys_ = new Keys(); }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    static Keys &keys() { return *keys_; }

  private:
    static inline Keys *keys_ = nullptr;
};

Bytes message(size_t n, unsigned seed) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(seed * 31 + i * 7 + 1);
    return m;
}

using Op = int (*)(mbedtls_rsa_context *, unsigned char *, size_t *, const unsigned char *, size_t);

// Runs op into a buffer of out_size bytes; the result, and the output (out_len bytes) in *out.
int run(Op op, mbedtls_rsa_context *rsa, const Bytes &in, Bytes *out, size_t out_size) {
    out->assign(out_size, 0xA5);
    size_t out_len = out_size;
    const int r = op(rsa, out->data(), &out_len, in.data(), in.size());
    if (r == 0) out->resize(out_len);
    return r;
}

long sign_len(const Bytes &m) {
    return static_cast<long>(std::min<size_t>(m.size(), 64));
}

// Each case crosses the boundary once: our side makes what openssl reads, or reads what openssl
// made. All openssl calls of a key run in one shell.
TEST_F(RsaPkcs1, InteroperatesWithOpensslBothWays) {
    for (const Key *key : {&keys().k2048, &keys().k4096}) {
        SCOPED_TRACE(key->k);
        ScratchDir dir;
        const std::vector<size_t> lengths = {1, 100, key->k - 11};
        std::string script = "set -e\n";
        const std::string pk = " -pkeyopt rsa_padding_mode:pkcs1";
        for (size_t i = 0; i < lengths.size(); ++i) {
            const std::string n = std::to_string(i);
            const Bytes m = message(lengths[i], static_cast<unsigned>(i));
            jt_test::write_file(dir / ("m" + n), std::string(m.begin(), m.end()));
            Bytes c;
            ASSERT_EQ(run(rsa_public_encrypt, key->rsa_pub(), m, &c, key->k), 0);
            ASSERT_EQ(c.size(), key->k);
            jt_test::write_file(dir / ("pubenc" + n), std::string(c.begin(), c.end()));
            ASSERT_EQ(run(rsa_private_encrypt, key->rsa(), m, &c, key->k), 0);
            jt_test::write_file(dir / ("privenc" + n), std::string(c.begin(), c.end()));
            const std::string d = "'" + dir.path() + "/";
            script += "openssl pkeyutl -decrypt -inkey '" + key->priv_path + "'" + pk + " -in " +
                      d + "pubenc" + n + "' -out " + d + "pubenc" + n + ".out'\n";
            script += "openssl pkeyutl -verifyrecover -pubin -inkey '" + key->pub_path + "'" + pk +
                      " -in " + d + "privenc" + n + "' -out " + d + "privenc" + n + ".out'\n";
            script += "openssl pkeyutl -encrypt -pubin -inkey '" + key->pub_path + "'" + pk +
                      " -in " + d + "m" + n + "' -out " + d + "enc" + n + "'\n";
            // openssl signs at most 64 bytes without a digest: it takes them for a hash.
            jt_test::write_file(dir / ("s" + n), std::string(m.begin(), m.begin() + sign_len(m)));
            script += "openssl pkeyutl -sign -inkey '" + key->priv_path + "'" + pk + " -in " + d +
                      "s" + n + "' -out " + d + "sig" + n + "'\n";
        }
        jt_test::write_file(dir / "run.sh", script);
        std::string out;
        ASSERT_EQ(jt_test::run_cmd("sh '" + dir.file("run.sh") + "' 2>&1", &out), 0) << out;

        for (size_t i = 0; i < lengths.size(); ++i) {
            const std::string n = std::to_string(i);
            const Bytes m = message(lengths[i], static_cast<unsigned>(i));
            const std::string ms(m.begin(), m.end());
            EXPECT_EQ(jt_test::read_file(dir / ("pubenc" + n + ".out")), ms) << "openssl -decrypt";
            EXPECT_EQ(jt_test::read_file(dir / ("privenc" + n + ".out")), ms)
                << "openssl -verifyrecover";
            const std::string enc = jt_test::read_file(dir / ("enc" + n));
            const std::string sig = jt_test::read_file(dir / ("sig" + n));
            Bytes out;
            ASSERT_EQ(
                run(rsa_private_decrypt, key->rsa(), Bytes(enc.begin(), enc.end()), &out, key->k),
                0);
            EXPECT_EQ(out, m) << "from openssl -encrypt";
            ASSERT_EQ(run(rsa_public_decrypt, key->rsa_pub(), Bytes(sig.begin(), sig.end()), &out,
                          key->k),
                      0);
            EXPECT_EQ(out, Bytes(m.begin(), m.begin() + sign_len(m))) << "from openssl -sign";
        }
    }
}

TEST_F(RsaPkcs1, LengthLimits) {
    const Key &key = keys().k2048;
    ASSERT_EQ(key.k, 256u);
    Bytes out;
    for (Op enc : {rsa_public_encrypt, rsa_private_encrypt}) {
        EXPECT_EQ(run(enc, key.rsa(), message(245, 1), &out, 256), 0);
        EXPECT_EQ(run(enc, key.rsa(), message(246, 1), &out, 256), -1);
        EXPECT_EQ(run(enc, key.rsa(), message(0, 1), &out, 256), 0);    // an empty message
        EXPECT_EQ(run(enc, key.rsa(), message(10, 1), &out, 255), -1);  // no room for k bytes
    }
    // Decryptions take exactly k bytes: shorter (the key operation would read past the input)
    // and longer inputs are refused, and so is room for fewer than k bytes.
    Bytes c;
    ASSERT_EQ(run(rsa_private_encrypt, key.rsa(), message(20, 2), &c, 256), 0);
    EXPECT_EQ(run(rsa_public_decrypt, key.rsa(), c, &out, 256), 0);
    EXPECT_EQ(out, message(20, 2));
    EXPECT_EQ(run(rsa_public_decrypt, key.rsa(), Bytes(c.begin(), c.end() - 1), &out, 256), -1);
    Bytes longer = c;
    longer.push_back(0);
    EXPECT_EQ(run(rsa_public_decrypt, key.rsa(), longer, &out, 512), -1);
    EXPECT_EQ(run(rsa_public_decrypt, key.rsa(), c, &out, 255), -1);
    ASSERT_EQ(run(rsa_public_encrypt, key.rsa(), message(20, 2), &c, 256), 0);
    EXPECT_EQ(run(rsa_private_decrypt, key.rsa(), Bytes(c.begin() + 1, c.end()), &out, 256), -1);
    EXPECT_EQ(run(rsa_private_decrypt, key.rsa(), c, &out, 255), -1);
    EXPECT_EQ(run(rsa_private_decrypt, key.rsa(), c, &out, 256), 0);

    // 4096 bits fill the 512-byte block exactly.
    const Key &big = keys().k4096;
    ASSERT_EQ(big.k, 512u);
    ASSERT_EQ(run(rsa_public_encrypt, big.rsa(), message(501, 3), &c, 512), 0);
    EXPECT_EQ(run(rsa_private_decrypt, big.rsa(), c, &out, 512), 0);
    EXPECT_EQ(out, message(501, 3));

    // 8192 bits do not fit it: all four refuse, whatever the lengths, and write nothing.
    const Key &huge = keys().k8192;
    ASSERT_EQ(huge.k, 1024u);
    const Op ops[] = {rsa_public_encrypt, rsa_private_encrypt, rsa_public_decrypt,
                      rsa_private_decrypt};
    for (Op op : ops) {
        const Bytes in = (op == rsa_public_encrypt || op == rsa_private_encrypt) ? message(16, 4)
                                                                                 : message(1024, 4);
        Bytes big_out(2048, 0xA5);
        size_t big_len = big_out.size();
        EXPECT_EQ(op(huge.rsa(), big_out.data(), &big_len, in.data(), in.size()), -1);
        EXPECT_EQ(big_len, 2048u);
        EXPECT_EQ(big_out, Bytes(2048, 0xA5));
    }
}

// Blocks of chosen layout, raised with the other key so that the decryption under test sees
// them as they are.
TEST_F(RsaPkcs1, EveryBadLayoutIsRefusedAlike) {
    const Key &key = keys().k2048;
    const size_t k = key.k;
    struct Case {
        const char *what;
        int type;        // 1: read by rsa_public_decrypt, 2: by rsa_private_decrypt
        size_t pad;      // padding bytes before the separator
        size_t msg;      // message bytes after it
        int lead;        // the first byte
        int type_byte;   // the second byte
        int pad_fault;   // -1 none, else the index in the padding that gets byte 0x37
        bool separator;  // false: the separator byte is not zero either
        int want;
    };
    const Case cases[] = {
        {"type 1, 8 bytes of padding", 1, 8, k - 11, 0, 1, -1, true, 0},
        {"type 1, 7 bytes of padding", 1, 7, k - 10, 0, 1, -1, true, -1},
        {"type 1, no padding", 1, 0, k - 3, 0, 1, -1, true, -1},
        {"type 1, empty message", 1, k - 3, 0, 0, 1, -1, true, 0},
        {"type 1, first byte not zero", 1, 20, k - 23, 1, 1, -1, true, -1},
        {"type 1 block as type 2", 1, 20, k - 23, 0, 2, -1, true, -1},
        {"type 1, a padding byte not 0xFF", 1, 20, k - 23, 0, 1, 5, true, -1},
        {"type 1, no separator", 1, k - 2, 0, 0, 1, -1, false, -1},
        {"type 2, 8 bytes of padding", 2, 8, k - 11, 0, 2, -1, true, 0},
        {"type 2, 7 bytes of padding", 2, 7, k - 10, 0, 2, -1, true, -1},
        {"type 2, empty message", 2, k - 3, 0, 0, 2, -1, true, 0},
        {"type 2, first byte not zero", 2, 20, k - 23, 1, 2, -1, true, -1},
        {"type 2 block as type 1", 2, 20, k - 23, 0, 1, -1, true, -1},
        {"type 2, no separator", 2, k - 2, 0, 0, 2, -1, false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(2 + c.pad + 1 + c.msg - (c.separator ? 0 : 1), k);
        Bytes block(k);
        block[0] = static_cast<unsigned char>(c.lead);
        block[1] = static_cast<unsigned char>(c.type_byte);
        for (size_t i = 0; i < c.pad; ++i) block[2 + i] = c.type == 1 ? 0xFF : 0x5A;
        if (c.pad_fault >= 0) block[2 + c.pad_fault] = 0x37;
        const Bytes m = message(c.msg, 9);
        if (c.separator) {
            block[2 + c.pad] = 0;
            std::copy(m.begin(), m.end(), block.begin() + 3 + static_cast<long>(c.pad));
        }
        Bytes raised(k);
        // Type 1 blocks come from the private key, type 2 blocks from the public key.
        ASSERT_EQ(c.type == 1 ? mbedtls_rsa_private(key.rsa(), pl_rand_fill, nullptr, block.data(),
                                                    raised.data())
                              : mbedtls_rsa_public(key.rsa(), block.data(), raised.data()),
                  0);
        Bytes out(k, 0xA5);
        size_t out_len = k;
        const int r = (c.type == 1 ? rsa_public_decrypt : rsa_private_decrypt)(
            key.rsa(), out.data(), &out_len, raised.data(), raised.size());
        EXPECT_EQ(r, c.want);
        if (c.want == 0) {
            EXPECT_EQ(out_len, c.msg);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(out_len)), m);
        } else {
            EXPECT_EQ(out_len, k);
            EXPECT_EQ(out, Bytes(k, 0xA5));
        }
    }
}

// The padding of the public encryption comes from the kernel: neither the fast generator's
// seed nor the C library's decides it, and it never holds a zero byte.
TEST_F(RsaPkcs1, PaddingIsUnpredictableAndNonZero) {
    const Key &key = keys().k2048;
    const Bytes m = message(16, 5);
    std::set<Bytes> seen;
    for (int i = 0; i < 3; ++i) {
        pl_random_seed(1);  // the fast generator gives zeros from now on
        srand(1);
        Bytes c;
        ASSERT_EQ(run(rsa_public_encrypt, key.rsa(), m, &c, key.k), 0);
        Bytes block(key.k);
        ASSERT_EQ(mbedtls_rsa_private(key.rsa(), pl_rand_fill, nullptr, c.data(), block.data()), 0);
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block[1], 2);
        const size_t ps = key.k - m.size() - 3;
        for (size_t j = 2; j < 2 + ps; ++j) EXPECT_NE(block[j], 0) << j;
        EXPECT_EQ(block[2 + ps], 0);
        seen.insert(c);
    }
    pl_random_seed(static_cast<uint64_t>(time(nullptr)));
    srand(static_cast<unsigned>(time(nullptr)));
    EXPECT_EQ(seen.size(), 3u);

    unsigned char a[64] = {};
    unsigned char b[64] = {};
    EXPECT_EQ(pl_rand_fill(nullptr, a, sizeof(a)), 0);
    EXPECT_EQ(pl_rand_fill(nullptr, b, sizeof(b)), 0);
    EXPECT_NE(Bytes(a, a + 64), Bytes(b, b + 64));
    EXPECT_EQ(pl_rand_fill(nullptr, nullptr, 0), 0);
}

TEST(TlsAdditions, CiphersuiteDumpLogsEveryOfferedSuite) {
    // Loaded before the capture: loading logs a line of its own.
    ASSERT_EQ(mbedtls_lib_load(), 0);
    LogCapture log;
    mbedtls_ssl_ciphersuite_dump();
    size_t offered = 0;
    for (const int *id = mbedtls_ssl_list_ciphersuites(); *id != 0; ++id) ++offered;
    ASSERT_GT(offered, 10u);
    ASSERT_EQ(log.lines().size(), offered) << log.dump();
    std::set<std::string> names;
    for (const auto &line : log.lines()) {
        EXPECT_EQ(line.flags & 0xff, LOG2_DBG);
        EXPECT_EQ(line.tag, "tag");
        ASSERT_GE(line.text.size(), 3u);
        EXPECT_EQ(line.text.front(), '[');
        EXPECT_EQ(line.text.back(), ']');
        names.insert(line.text);
    }
    EXPECT_EQ(names.size(), offered);
    // In the library's order of preference.
    size_t i = 0;
    for (const int *id = mbedtls_ssl_list_ciphersuites(); *id != 0; ++id, ++i)
        EXPECT_EQ(log.lines()[i].text,
                  std::string("[") + mbedtls_ssl_get_ciphersuite_name(*id) + "]");
    // The suite the TLS channels force and the one they negotiate with openssl.
    EXPECT_EQ(names.count("[TLS-RSA-WITH-AES-256-CBC-SHA]"), 1u);
    EXPECT_EQ(names.count("[TLS-ECDHE-RSA-WITH-CHACHA20-POLY1305-SHA256]"), 1u);
}

}  // namespace
