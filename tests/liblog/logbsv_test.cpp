// The structured UDP sink: datagrams of flagged calls at a Python receiver, read by the
// independent decoder; enciphered targets; the datagram held while the socket opens; closing
// while the opener still runs.
#include "liblog/logbsv.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "liblog/liblog.h"
#include "support/bsv_peer.h"
#include "support/log_capture.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr const char *k_default_key_hex = "5e0c93a7d1f24b86c07e39a5f2d18b64";
constexpr const char *k_other_key_hex = "000102030405060708090a0b0c0d0e0f";

// Where the opener thread stands, through the sink's test hook: a test can hold it just before
// it opens the socket, and wait until it has let go of everything.
class OpenerGate {
  public:
    static OpenerGate &get() {
        static OpenerGate gate;
        return gate;
    }
    void arm(bool hold) {
        std::lock_guard lock(m_);
        hold_ = hold;
        reached_ = done_ = false;
    }
    void release() {
        std::lock_guard lock(m_);
        hold_ = false;
        cv_.notify_all();
    }
    bool wait_reached() { return wait_for(reached_); }
    bool wait_done() { return wait_for(done_); }

    static void hook(int stage) {
        OpenerGate &g = get();
        std::unique_lock lock(g.m_);
        if (stage == LOG_BSV_UDP_HOOK_OPEN) {
            g.reached_ = true;
            g.cv_.notify_all();
            g.cv_.wait(lock, [&] { return !g.hold_; });
        } else {
            g.done_ = true;
            g.cv_.notify_all();
        }
    }

  private:
    bool wait_for(const bool &flag) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return flag; });
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool hold_ = false, reached_ = false, done_ = false;
};

class LogBsvUdpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bsv_record_sink_init();
        log_bsv_udp_sink_init();
        log_bsv_udp_set_test_hook(OpenerGate::hook);
        OpenerGate::get().arm(false);
        ctx_ = new_ctx();
    }
    void TearDown() override {
        OpenerGate::get().release();
        if (ctx_ != nullptr) log2_exit(ctx_);
        log_bsv_udp_set_test_hook(nullptr);
        log2_register_sink(LOG2_SINK_BSV_UDP, nullptr);
        log2_set_record_sink(nullptr);
        bsv_net_set_crypt(0);
        bsv_net_set_key(nullptr);
    }
    static log2_ctx *new_ctx() {
        log2_ctx *c = log2_ctx_new();
        EXPECT_NE(c, nullptr);
        log2_ioctl(c, LOG2_IOC_CONSOLE, nullptr, 0);
        return c;
    }
    static int target(log2_ctx *c, const std::string &url) {
        return log2_ioctl(c, LOG2_IOC_BSV_URL, const_cast<char *>(url.c_str()), 0);
    }
    std::string local(const char *scheme, const std::string &query = "") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(rx_.port()) + query;
    }
    static void line(log2_ctx *c, uint32_t flags, const std::string &msg) {
        log2_printf(c, flags, "tg", "f.cpp", 7, "fn", "%s", msg.c_str());
    }
    std::string url() {
        log2_info info{};
        log2_get_info(ctx_, &info);
        return info.bsvlog_url;
    }
    // The messages of the datagrams, decoded with the key.
    static std::vector<std::string> messages(const std::vector<std::string> &datagrams,
                                             const std::string &key_hex = k_default_key_hex) {
        std::vector<jt_test::BsvKeyed> rows;
        for (const std::string &d : datagrams) rows.push_back({key_hex, d});
        std::vector<std::string> out;
        for (jt_test::BsvFields &f : jt_test::bsv_decode(rows))
            out.push_back(f.count("msg") ? f["msg"] : f["line"]);
        return out;
    }

    jt_test::PyUdpReceiver rx_;
    log2_ctx *ctx_ = nullptr;
};

TEST_F(LogBsvUdpTest, OneDatagramPerFlaggedCallAndNoneWithoutTheFlag) {
    ASSERT_EQ(target(ctx_, local("udp")), 0);
    EXPECT_EQ(url(), local("udp"));
    // The first datagram is held or sent, whichever way the opener's race goes.
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "first");
    ASSERT_EQ(rx_.wait(1).size(), 1u);
    line(ctx_, LOG2_WARN | LOG2_F_BSV_NET, "flagged");
    line(ctx_, LOG2_ERR, "not flagged");
    line(ctx_, LOG2_ERR | LOG2_F_BSV_ONLY, "structured only");
    line(ctx_, LOG2_DBG | LOG2_F_BSV_NET, "last");
    const std::vector<std::string> got = rx_.wait(5, 300);
    ASSERT_EQ(got.size(), 4u);
    std::vector<jt_test::BsvKeyed> rows;
    for (const std::string &d : got) rows.push_back({k_default_key_hex, d});
    const std::vector<jt_test::BsvFields> f = jt_test::bsv_decode(rows);
    ASSERT_EQ(f.size(), 4u);
    const std::pair<const char *, const char *> want[] = {
        {"first", "6"}, {"flagged", "4"}, {"structured only", "3"}, {"last", "7"}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto fields = f[i];
        EXPECT_EQ(fields["msg"], want[i].first) << fields["line"];
        EXPECT_EQ(fields["level"], want[i].second);
        EXPECT_EQ(fields["flags"], "2");  // plain, with its CRC
        EXPECT_EQ(fields["tag"], "tg");
        EXPECT_EQ(fields["func"], "fn");
        EXPECT_EQ(fields["len"], std::to_string(got[i].size()));
    }
}

TEST_F(LogBsvUdpTest, UdpsTargetEnciphersUnderTheKeyOfItsUrl) {
    ASSERT_EQ(target(ctx_, local("udps", std::string("?key=") + k_other_key_hex)), 0);
    EXPECT_EQ(bsv_net_get_crypt(), 1);
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "secret text");
    const std::vector<std::string> got = rx_.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find("secret text"), std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(got[0][3]), BSV_NET_F_CRC | BSV_NET_F_CRYPT);
    EXPECT_EQ(messages(got, k_other_key_hex), std::vector<std::string>{"secret text"});
    EXPECT_EQ(messages(got), std::vector<std::string>{"ERR crc check failed"});
}

TEST_F(LogBsvUdpTest, MalformedKeyIsRefusedWithoutShowingIt) {
    for (const char *key : {"0011", "00112233445566778899aabbccddeeXX", ""}) {
        SCOPED_TRACE(key);
        CaptureStderr();
        EXPECT_EQ(target(ctx_, local("udps", std::string("?key=") + key)), -1);
        const std::string err = GetCapturedStderr();
        EXPECT_NE(err.find("the key item must be 32 hexadecimal digits"), std::string::npos) << err;
        if (*key != '\0') {
            EXPECT_EQ(err.find(key), std::string::npos) << err;
        }
        EXPECT_EQ(bsv_net_get_crypt(), 0);
        EXPECT_EQ(url(), "");
    }
}

TEST_F(LogBsvUdpTest, UrlThatDoesNotParseIsRefused) {
    jt_test::LogCapture cap;
    EXPECT_EQ(target(ctx_, "udp://bob:Secret7@127.0.0.1:99999"), -1);
    EXPECT_TRUE(cap.has(LOG2_DBG, "url_parserurl parser error failed")) << cap.dump();
    EXPECT_EQ(cap.dump().find("Secret7"), std::string::npos);
    EXPECT_EQ(url(), "");
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "nowhere");  // no sender: nothing happens
}

// While the opener is held, the first flagged datagram is kept and the others dropped; the
// opener sends the kept one once, whole; later ones go straight out.
TEST_F(LogBsvUdpTest, FirstDatagramWhileOpeningIsHeldAndSentOnce) {
    OpenerGate &gate = OpenerGate::get();
    gate.arm(true);
    ASSERT_EQ(target(ctx_, local("udp")), 0);  // returns while the opener waits
    ASSERT_TRUE(gate.wait_reached());
    const std::string big(1200, 'h');
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "held " + big);
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "dropped 1");
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "dropped 2");
    gate.release();
    ASSERT_TRUE(gate.wait_done());
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "after");
    const std::vector<std::string> got = rx_.wait(3, 300);
    EXPECT_EQ(messages(got), (std::vector<std::string>{"held " + big, "after"}));
}

// The sink goes while its opener still runs: the network sender is removed at once (a
// flagged call afterwards reaches no freed sink), and the opener, once released, only closes
// its own socket: the held datagram is never sent.
TEST_F(LogBsvUdpTest, ClosingWhileTheOpenerRunsLeavesItOnlyItsSocket) {
    OpenerGate &gate = OpenerGate::get();
    gate.arm(true);
    ASSERT_EQ(target(ctx_, local("udp")), 0);
    ASSERT_TRUE(gate.wait_reached());
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "held, then closed");
    log2_exit(ctx_);
    ctx_ = nullptr;
    log2_ctx *other = new_ctx();
    line(other, LOG2_INFO | LOG2_F_BSV_NET, "no sender");
    gate.release();
    ASSERT_TRUE(gate.wait_done());
    // A new target on the same receiver: its datagram is the first that arrives.
    gate.arm(false);
    ASSERT_EQ(target(other, local("udp")), 0);
    ASSERT_TRUE(gate.wait_done());
    line(other, LOG2_INFO | LOG2_F_BSV_NET, "sentinel");
    EXPECT_EQ(messages(rx_.wait(2, 300)), std::vector<std::string>{"sentinel"});
    log2_exit(other);
}

// Opening again closes the previous target first: one sender, one socket.
TEST_F(LogBsvUdpTest, ReopeningMovesTheTarget) {
    jt_test::PyUdpReceiver second;
    ASSERT_EQ(target(ctx_, local("udp")), 0);
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "to the first");
    ASSERT_EQ(rx_.wait(1).size(), 1u);
    ASSERT_EQ(target(ctx_, "udp://127.0.0.1:" + std::to_string(second.port())), 0);
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "to the second");
    EXPECT_EQ(messages(second.wait(1)), std::vector<std::string>{"to the second"});
    EXPECT_EQ(messages(rx_.wait(2, 300)), std::vector<std::string>{"to the first"});
}

TEST_F(LogBsvUdpTest, TargetThatDoesNotResolveDropsDatagrams) {
    jt_test::LogCapture cap;
    ASSERT_EQ(target(ctx_, "udp://bad_host!:5140"), 0);
    ASSERT_TRUE(OpenerGate::get().wait_done());
    line(ctx_, LOG2_INFO | LOG2_F_BSV_NET, "dropped");
    EXPECT_TRUE(cap.has(LOG2_VERB, "failed to resolve name bad_host! port 5140")) << cap.dump();
}

}  // namespace
