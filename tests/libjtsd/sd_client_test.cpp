// Connections: the login modes against the test server, the password form and the login key
// against Python's hashlib, secrets wiped and never logged, query values, every failure path,
// the block size from round trips, server versions and their gates, close with and without
// farewell requests, reconnect, and "jtps" through stunnel.
#include "libjtsd/sd_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libnet/libnet.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file_flag.h"
#include "support/alloc_scan.h"
#include "support/file_fixture.h"
#include "support/jtsd_srv/jtsd_remote.h"
#include "support/jtsd_srv/jtsd_srv.h"
#include "support/jtsd_wire.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/wait_env.h"
#include "support/net_peer.h"
#include "support/str_peer.h"
#include "support/tls_peer.h"

namespace {

// Connects of every case of the program measure the round trip without pauses.
[[maybe_unused]] testing::Environment *const g_rtt_pause =
    jt_test::short_wait<net_set_rtt_pause_ms, 0>();

namespace wire = jt_test::wire;
using jt_test::JtsdFault;
using jt_test::JtsdRemote;
using jt_test::JtsdRequest;
using jt_test::JtsdServer;
using jt_test::JtsdSettings;
using jt_test::LogCapture;
using jt_test::ScopedLogLevel;
using Login = JtsdSettings::Login;
using wire::Step;

using ConnPtr = jt_test::JtsdConnPtr;

std::vector<int> cmds_of(const std::vector<JtsdRequest> &reqs) {
    std::vector<int> out;
    for (const auto &r : reqs) out.push_back(r.cmd);
    return out;
}

// Waits until the server's connections have all ended (the client closed its socket).
bool all_closed(JtsdServer &srv) {
    for (int i = 0; i < 300 && srv.open_connections() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return srv.open_connections() == 0;
}

TEST(JtsdConnect, LoginModes) {
    struct Case {
        const char *what;
        Login login;
        uint8_t proto;
        const char *user;
        const char *password;
        bool ok;
        std::vector<int> cmds;  // requests up to the method switch (or the refusal)
        const char *sent_user;  // user of the last login request
        bool warned;            // the password form over plain jtp
    };
    const Case cases[] = {
        {"open server: the probe admits, no credentials sent",
         Login::open,
         1,
         "alice",
         "s3cret",
         true,
         {1, 20},
         ":",
         false},
        {"password server, protocol byte 1",
         Login::password,
         1,
         "alice",
         "s3cret",
         true,
         {1, 1, 20},
         "alice",
         true},
        {"challenge server, protocol byte 2",
         Login::challenge,
         2,
         "alice",
         "s3cret",
         true,
         {1, 90, 91, 20},
         "alice",
         false},
        {"challenge server, protocol byte 0",
         Login::challenge,
         0,
         "alice",
         "s3cret",
         true,
         {1, 90, 91, 20},
         "alice",
         false},
        {"password server, wrong password",
         Login::password,
         1,
         "alice",
         "wrong",
         false,
         {1, 1},
         "alice",
         true},
        {"password server, unknown user",
         Login::password,
         1,
         "mallory",
         "s3cret",
         false,
         {1, 1},
         "mallory",
         true},
        {"challenge server, wrong password",
         Login::challenge,
         2,
         "alice",
         "wrong",
         false,
         {1, 90, 91},
         "alice",
         false},
        {"challenge server, unknown user",
         Login::challenge,
         2,
         "mallory",
         "s3cret",
         false,
         {1, 90},
         "mallory",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        JtsdSettings s;
        s.login = c.login;
        s.proto = c.proto;
        s.users["alice"] = "s3cret";
        s.users["bob"] = "other";
        JtsdRemote srv(JtsdRemote::ServerOnly{}, s);
        ScopedLogLevel level(LOG2_WARN);
        LogCapture log;
        pl_error err{};
        ConnPtr conn(
            jtsd_cli_connect(srv.server.url("/", c.user, c.password).c_str(), nullptr, &err));
        const std::vector<JtsdRequest> reqs = srv.server.requests();
        std::vector<int> cmds = cmds_of(reqs);
        if (c.ok) {
            ASSERT_NE(conn, nullptr) << err.message;
            EXPECT_EQ(err.code, 0);
            cmds.resize(std::min(cmds.size(), c.cmds.size()));
        } else {
            EXPECT_EQ(conn, nullptr);
            EXPECT_EQ(err.code, 1);
            EXPECT_STREQ(err.message, "Wrong user or password");
            EXPECT_TRUE(all_closed(srv.server));
        }
        EXPECT_EQ(cmds, c.cmds);
        EXPECT_EQ(reqs.at(0).arg, ":") << "the probe";
        std::string last_user;
        for (const auto &r : reqs) {
            if (r.cmd == 1 || r.cmd == 90) last_user = r.arg;
        }
        EXPECT_EQ(last_user, c.sent_user);
        EXPECT_EQ(log.count(LOG2_WARN, "server 127.0.0.1 takes the password login"),
                  c.warned ? 1 : 0)
            << log.dump();
        EXPECT_EQ(log.count(LOG2_WARN, "jtps"), c.warned ? 1 : 0);
    }
}

// The full connect as a scripted peer answers it: probe, login, method, information, probes.
std::vector<Step> login_script(bool password_form, const std::string &cert, bool accept) {
    std::vector<Step> steps;
    steps.push_back(
        {wire::frame(1, wire::reply_body(1, "Wrong user or password", wire::i32("os_type", 1)),
                     password_form ? 1 : 2),
         Step::Next});
    const std::string refusal = wire::reply_body(1, "Wrong user or password");
    if (password_form) {
        steps.push_back({wire::frame(1, accept ? wire::reply_body(0, "", wire::i32("os_type", 1))
                                               : refusal + wire::i32("os_type", 1)),
                         Step::Next});
    } else {
        steps.push_back({wire::frame(90, wire::reply_body(
                                             0, "", wire::i32("ver", 1) + wire::str("cert", cert))),
                         Step::Next});
        steps.push_back({wire::frame(91, accept ? wire::reply_body(0, "") : refusal), Step::Next});
    }
    steps.push_back({wire::frame(20, wire::reply_body(0, "")), Step::Next});
    steps.push_back(
        {wire::frame(4, wire::reply_body(0, "", wire::str("info", "ver=[1.8.5]\nplat=[linux]\n"))),
         Step::Next});
    for (int i = 0; i < 3; ++i)
        steps.push_back({wire::frame(20, wire::reply_body(0, "")), Step::Next});
    return steps;
}

std::string text_field(const wire::Request &r, const char *name) {
    const blobmsg_field table[] = {{name, BLOBMSG_STRING}};
    blob_attr *slot = nullptr;
    blobmsg_parse(table, 1, &slot, r.body.data(), static_cast<int>(r.body.size()));
    return slot != nullptr ? blobmsg_get_string(slot) : "<missing>";
}

const std::string k_cert(256, 'c');

TEST(JtsdConnect, PasswordFormAndLoginKeyMatchPython) {
    // The fixed word of the key is the client configuration's setting.
    jt_test::ClientCaFile conf(nullptr, "key_word = WORDX\n");
    struct Case {
        const char *user;
        const char *password;
    };
    const Case cases[] = {{"alice", "s3cret"}, {"bob", "p\xc3\xa4ss%w.rd!"}, {"carol", ""}};
    std::vector<std::string> questions;
    for (const Case &c : cases) {
        questions.push_back("sha\t" + jt_test::to_hex(c.password));
        questions.push_back("key\t" + jt_test::to_hex("WORDX") + "\t" + jt_test::to_hex(c.user) +
                            "\t" + jt_test::to_hex(c.password) + "\t" + jt_test::to_hex(k_cert));
    }
    const std::vector<std::string> answers = jt_test::run_python_lines("pwd_peer.py", questions);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.user);
        for (bool password_form : {true, false}) {
            wire::ScriptServer peer(login_script(password_form, k_cert, true));
            const std::string url = std::string("jtp://") + c.user + ":" + c.password +
                                    "@127.0.0.1:" + std::to_string(peer.port()) + "/";
            pl_error err{};
            ConnPtr conn(jtsd_cli_connect(url.c_str(), nullptr, &err));
            ASSERT_NE(conn, nullptr) << err.message;
            const std::vector<wire::Request> got = peer.requests();
            ASSERT_GE(got.size(), 3u);
            EXPECT_EQ(text_field(got[0], "user"), ":");
            EXPECT_EQ(text_field(got[0], "passwd"), "");
            EXPECT_EQ(text_field(got[1], "user"), c.user);
            if (password_form) {
                EXPECT_EQ(got[1].cmd, 1);
                EXPECT_EQ(text_field(got[1], "passwd"), answers[2 * i]);
            } else {
                EXPECT_EQ(got[2].cmd, 91);
                EXPECT_EQ(text_field(got[2], "lkey"), answers[2 * i + 1]);
            }
        }
    }
}

TEST(JtsdConnect, SecretsAreWipedAndNeverLogged) {
    const std::string password = "Pw-4711x";
    const std::vector<std::string> answers = jt_test::run_python_lines(
        "pwd_peer.py",
        {"sha\t" + jt_test::to_hex(password),
         "key\t" + jt_test::to_hex(LIBPWD_KEY_WORD_DEFAULT) + "\t" + jt_test::to_hex("alice") +
             "\t" + jt_test::to_hex(password) + "\t" + jt_test::to_hex(k_cert)});
    const std::string &sha = answers[0];
    const std::string &key = answers[1];
    struct Case {
        const char *what;
        bool password_form;
        bool accept;
        std::string marker;
    };
    const Case cases[] = {
        {"password login: the password", true, true, password},
        {"password login: its {SHA} form", true, true, sha},
        {"refused password login: its {SHA} form", true, false, sha},
        {"challenge login: the password", false, true, password},
        {"challenge login: the key", false, true, key},
        {"refused challenge login: the key", false, false, key},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wire::ScriptServer peer(login_script(c.password_form, k_cert, c.accept));
        const std::string url =
            "jtp://alice:" + password + "@127.0.0.1:" + std::to_string(peer.port()) + "/";
        ScopedLogLevel level(LOG2_VERB);
        LogCapture log;
        pl_error err{};
        {
            jt_test::AllocScan scan(c.marker);
            ConnPtr conn(jtsd_cli_connect(url.c_str(), nullptr, &err));
            EXPECT_EQ(conn != nullptr, c.accept) << err.message;
            conn.reset();
            EXPECT_EQ(scan.freed_with_marker(), 0) << "memory freed with the secret in it";
        }
        for (const auto &line : log.lines()) {
            for (const std::string &secret : {password, sha, key, k_cert}) {
                EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
            }
        }
    }
}

TEST(JtsdConnect, QueryValuesAndTheirDefaults) {
    struct Case {
        const char *query;
        int32_t read_ms;
        int32_t write_ms;
        const char *method;
        const char *warning;  // fragment of the range-check line, or null
    };
    const Case cases[] = {
        {"", 15000, 8000, "lz4", nullptr},
        {"?read_timeout=0", 15000, 8000, "lz4", "[read_timeout]=0 < min=1 fix=15"},
        {"?read_timeout=601", 15000, 8000, "lz4", "[read_timeout]=601 > max=600 fix=15"},
        {"?read_timeout=600", 600000, 8000, "lz4", nullptr},
        {"?write_timeout=0&read_timeout=7", 7000, 8000, "lz4", "[write_timeout]=0 < min=1 fix=8"},
        {"?connect_timeout=601", 15000, 8000, "lz4", "[conn_timeout]=601 > max=600 fix=6"},
        {"?pack=none", 15000, 8000, "none", nullptr},
        {"?pack=", 15000, 8000, "lz4", nullptr},
    };
    JtsdRemote srv(JtsdRemote::ServerOnly{});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        ScopedLogLevel level(LOG2_WARN);
        LogCapture log;
        pl_error err{};
        ConnPtr conn(jtsd_cli_connect_nohook((srv.server.url("/f") + c.query).c_str(), &err));
        ASSERT_NE(conn, nullptr) << err.message;
        EXPECT_EQ(conn->read_timeout, c.read_ms);
        EXPECT_EQ(conn->chan.read_timeout, c.read_ms);
        EXPECT_EQ(conn->write_timeout, c.write_ms);
        EXPECT_EQ(conn->port, srv.server.port());
        EXPECT_EQ(conn->chan.ssl, nullptr);
        EXPECT_STREQ(conn->pack.name, c.method);
        EXPECT_EQ(conn->pack.id, strcmp(c.method, "lz4") == 0 ? ZCOMP_LZ4 : ZCOMP_NONE);
        // The requests of this connection (the one before may still be saying goodbye).
        std::vector<JtsdRequest> reqs;
        for (const auto &r : srv.server.requests()) {
            if (r.conn == srv.server.connections()) reqs.push_back(r);
        }
        ASSERT_GE(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].code, JTSD_IOCTL_SET_PACK);
        EXPECT_EQ(reqs[1].arg, c.method) << "the server switched to the same method";
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has(LOG2_WARN, c.warning)) << log.dump();
        } else {
            EXPECT_EQ(log.count(LOG2_WARN, "fix="), 0) << log.dump();
        }
    }
}

TEST(JtsdConnect, EveryFailedStepFreesWhatItMadeAndSaysWhy) {
    struct Case {
        const char *what;
        std::string url;  // "<PORT>" is the server's port
        std::vector<JtsdFault> faults;
        int32_t code;
        const char *message;  // fragment
        bool reached;         // whether the server saw a connection
    };
    const Case cases[] = {
        {"a URL that does not parse", "jtp://[::1/", {}, VERR_INVALID_PARAMETER, "", false},
        {"a method name too long for the context",
         "jtp://127.0.0.1:<PORT>/?pack=lz4-but-much-longer",
         {},
         VERR_INVALID_PARAMETER,
         "compression method",
         false},
        {"a method the server does not know",
         "jtp://127.0.0.1:<PORT>/?pack=zip",
         {},
         22,
         "unknown pack method zip",
         true},
        {"the server information refused",
         "jtp://127.0.0.1:<PORT>/",
         {JtsdFault(JtsdFault::server_errno, 4, -1, 5, "info broken")},
         5,
         "info broken",
         true},
        {"a round-trip probe refused",
         "jtp://127.0.0.1:<PORT>/",
         {JtsdFault(JtsdFault::server_errno, 20, JTSD_IOCTL_PROBE, 5, "probe broken")},
         5,
         "probe broken",
         true},
        {"the second probe refused",
         "jtp://127.0.0.1:<PORT>/",
         {JtsdFault(JtsdFault::close_after, 20, JTSD_IOCTL_PROBE, 0, "", 1)},
         VERR_TIMEOUT,
         "read data timeout",
         true},
        {"the login probe unanswered",
         "jtp://127.0.0.1:<PORT>/?read_timeout=1",
         {JtsdFault(JtsdFault::no_reply, 1)},
         VERR_TIMEOUT,
         "read data timeout",
         true},
        {"a bad reply to the method switch",
         "jtp://127.0.0.1:<PORT>/",
         {JtsdFault(JtsdFault::bad_magic, 20, JTSD_IOCTL_SET_PACK)},
         VERR_NET_PROTOCOL_ERROR,
         "read data content error",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        JtsdRemote srv(JtsdRemote::ServerOnly{});
        for (const JtsdFault &f : c.faults) srv.server.add_fault(f);
        std::string url = c.url;
        const size_t at = url.find("<PORT>");
        if (at != std::string::npos) url.replace(at, 6, std::to_string(srv.server.port()));
        pl_error err{};
        ConnPtr conn(jtsd_cli_connect(url.c_str(), nullptr, &err));
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(err.code, c.code);
        EXPECT_NE(std::string(err.message).find(c.message), std::string::npos) << err.message;
        EXPECT_EQ(srv.server.connections() > 0, c.reached);
        EXPECT_TRUE(all_closed(srv.server)) << "the socket was closed";
    }
}

TEST(JtsdConnect, DefaultPortsAndARefusedConnect) {
    struct Case {
        const char *url;
        const char *line;
    };
    // Nothing of these tests listens on the default ports; the log line names the port tried.
    const Case cases[] = {
        {"jtp://127.0.0.1/", "connect ip=127.0.0.1 port=6686 failed"},
        {"jtps://127.0.0.1/", "connect ip=127.0.0.1 port=6688 failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        ScopedLogLevel level(LOG2_VERB);
        LogCapture log;
        pl_error err{};
        ConnPtr conn(jtsd_cli_connect(c.url, nullptr, &err));
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(err.code, VERR_NET_CONNECTION_REFUSED);
        EXPECT_TRUE(log.has(LOG2_VERB, c.line)) << log.dump();
    }
    const uint16_t port = jt_test::free_tcp_port();
    pl_error err{};
    ConnPtr conn(
        jtsd_cli_connect(("jtp://127.0.0.1:" + std::to_string(port) + "/").c_str(), nullptr, &err));
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(err.code, VERR_NET_CONNECTION_REFUSED);
}

TEST(JtsdConnectDeathTest, ErrorRecordIsRequired) {
    EXPECT_DEATH(jtsd_cli_connect("jtp://127.0.0.1:1/", nullptr, nullptr), "errp!=NULL");
}

TEST(JtsdConnect, BlockSizeFromTheRoundTrip) {
    struct Case {
        int delay_ms;  // of every request 20: the method switch and the probes
        int32_t block_size;
        bool unsupported;
    };
    const Case cases[] = {
        {0, JTSD_BLOCK_SIZE_LAN, false},
        {20, JTSD_BLOCK_SIZE_WAN, false},
        {150, JTSD_BLOCK_SIZE_SLOW, false},
        {20, JTSD_BLOCK_SIZE_WAN, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.delay_ms << " ms, unsupported " << c.unsupported);
        JtsdSettings s;
        s.probe_unsupported = c.unsupported;
        JtsdRemote srv(JtsdRemote::ServerOnly{}, s);
        srv.server.set_delay(20, c.delay_ms);
        // Without a delay a loaded machine may now and then take 2 ms for a loopback round
        // trip: the fast case gets three chances.
        int32_t got = 0;
        for (int attempt = 0; attempt < (c.delay_ms == 0 ? 3 : 1); ++attempt) {
            pl_error err{};
            ConnPtr conn(jtsd_cli_connect(srv.server.url("/").c_str(), nullptr, &err));
            ASSERT_NE(conn, nullptr) << err.message;
            EXPECT_EQ(err.code, 0) << "a probe answered unsupported counts as answered";
            got = conn->block_size;
            if (got == c.block_size) break;
        }
        EXPECT_EQ(got, c.block_size);
    }
}

TEST(JtsdConnect, ServerFactsSetTheFlags) {
    struct Case {
        const char *ver;
        const char *plat;
        uint8_t ge_153, ge_164, ge_182, ge_185, windows;
    };
    const Case cases[] = {
        {"1.5.2", "linux", 0, 0, 0, 0, 0}, {"1.6.4", "windows", 1, 1, 0, 0, 1},
        {"1.8.2", "linux", 1, 1, 1, 0, 0}, {"1.8.5", "Windows", 1, 1, 1, 1, 0},
        {"", "linux", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ver);
        JtsdSettings s;
        s.ver = c.ver;
        s.plat = c.plat;
        s.log_file = "/var/log/jtsd/x.log";
        JtsdRemote srv(JtsdRemote::ServerOnly{}, s);
        pl_error err{};
        ConnPtr conn(jtsd_cli_connect(srv.server.url("/").c_str(), nullptr, &err));
        ASSERT_NE(conn, nullptr) << err.message;
        EXPECT_STREQ(conn->srv_ver, c.ver);
        EXPECT_EQ(conn->ver_ge_153, c.ge_153);
        EXPECT_EQ(conn->ver_ge_164, c.ge_164);
        EXPECT_EQ(conn->ver_ge_182, c.ge_182);
        EXPECT_EQ(conn->ver_ge_185, c.ge_185);
        EXPECT_EQ(conn->plat_windows, c.windows);
        const char *log_path = jtsd_cli_log_path(conn.get());
        if (c.ge_182) {
            ASSERT_NE(log_path, nullptr);
            EXPECT_STREQ(log_path, "/var/log/jtsd/x.log");
        } else {
            EXPECT_EQ(log_path, nullptr);
            EXPECT_EQ(err.code, VERR_NOT_IMPLEMENTED);
            EXPECT_STREQ(err.message, JTSD_UPGRADE_MSG);
        }
    }
}

TEST(JtsdVersion, GatesReadTheVersionText) {
    struct Case {
        const char *ver;
        int newest_passed;  // index of the last gate passed, -1 none
    };
    const Case cases[] = {
        {"1.5.1", -1},
        {"1.5.2", JTSD_VER_152},
        {"1.5.3", JTSD_VER_153},
        {"1.6.0", JTSD_VER_159},
        {"1.6.1", JTSD_VER_161},
        {"1.6.2", JTSD_VER_162},
        {"1.6.3.9", JTSD_VER_163},
        {"1.6.7", JTSD_VER_167},
        {"1.7.7", JTSD_VER_168},
        {"1.8.1", JTSD_VER_178},
        {"1.8.4", JTSD_VER_182},
        {"1.8.5", JTSD_VER_185},
        {"1.10.0", JTSD_VER_185},
        {"2", JTSD_VER_185},
        {"", -1},
        {"1.8.x", -1},
        {"v1.8.5", -1},
        {"1.8.5 ", -1},
        {"1..8", -1},
        {"1.8.5.", -1},
        {"1.8.5.0.1", -1},
        {"0.9", -1},
    };
    auto conn = std::make_unique<jtsd_cli_ctx>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ver);
        strcpy(conn->srv_ver, c.ver);
        for (int g = 0; g < JTSD_VER_GATE_COUNT; ++g) {
            EXPECT_EQ(jtsd_cli_srv_ge(conn.get(), static_cast<jtsd_ver_gate>(g)),
                      g <= c.newest_passed ? 1 : 0)
                << jtsd_ver_gate_text[g];
        }
    }
    // A text that fills the field without its NUL passes no gate.
    memset(conn->srv_ver, '1', sizeof(conn->srv_ver));
    EXPECT_EQ(jtsd_cli_srv_ge(conn.get(), JTSD_VER_152), 0);
}

// Adds a file handle for descriptor fd to the connection's list, as an open does.
void track_file(jtsd_cli_ctx *conn, int64_t fd, const char *path) {
    auto *f = static_cast<jtsd_cli_file *>(os_malloc0(sizeof(jtsd_cli_file)));
    f->kind = JTSD_HANDLE_FILE;
    f->conn = conn;
    f->path = os_strdup(path);
    f->fd = fd;
    ASSERT_EQ(array_ptr_mt_push(&conn->files, f), 0);
}

void track_dir(jtsd_cli_ctx *conn, int64_t fd) {
    auto *d = static_cast<cli_dir_ctx *>(os_malloc0(sizeof(cli_dir_ctx)));
    d->kind = JTSD_HANDLE_DIR;
    d->conn = conn;
    d->fd = fd;
    d->buf = static_cast<char *>(os_malloc(64));
    ASSERT_EQ(array_ptr_mt_push(&conn->dirs, d), 0);
}

TEST(JtsdConnect, CloseWithAndWithoutFarewells) {
    for (bool send : {true, false}) {
        SCOPED_TRACE(send ? "jtsd_cli_exit" : "jtsd_cli_exit_nosend");
        JtsdRemote srv(JtsdRemote::ServerOnly{});
        pl_error err{};
        jtsd_cli_ctx *conn = jtsd_cli_connect(srv.server.url("/").c_str(), nullptr, &err);
        ASSERT_NE(conn, nullptr) << err.message;
        int64_t a = -1, b = -1;
        ASSERT_EQ(cli_open(conn, "/a", OS_FILE_O_RDWR | OS_FILE_O_CREAT, &a), CLI_STATUS_OK);
        ASSERT_EQ(cli_open(conn, "/b", OS_FILE_O_RDWR | OS_FILE_O_CREAT, &b), CLI_STATUS_OK);
        track_file(conn, a, "/a");
        track_file(conn, b, "/b");
        track_dir(conn, 77);
        srv.server.clear_requests();
        EXPECT_EQ(send ? jtsd_cli_exit(conn) : jtsd_cli_exit_nosend(conn), 0);
        EXPECT_TRUE(all_closed(srv.server));
        const std::vector<JtsdRequest> reqs = srv.server.requests();
        if (send) {
            ASSERT_EQ(cmds_of(reqs), (std::vector<int>{11, 11, 43, 2}));
            EXPECT_EQ(reqs[0].fd, a);
            EXPECT_EQ(reqs[1].fd, b);
        } else {
            EXPECT_TRUE(reqs.empty());
        }
    }
    EXPECT_EQ(jtsd_cli_exit(nullptr), 0);
}

TEST(JtsdConnect, ReconnectLogsInAgainOnANewChannel) {
    JtsdSettings s;
    s.login = Login::password;
    s.users["alice"] = "s3cret";
    JtsdRemote srv(JtsdRemote::ServerOnly{}, s);
    pl_error err{};
    ConnPtr conn(jtsd_cli_connect(srv.server.url("/", "alice", "s3cret").c_str(), nullptr, &err));
    ASSERT_NE(conn, nullptr) << err.message;
    const int32_t block_size = conn->block_size;
    srv.server.clear_requests();
    ASSERT_EQ(jtsd_cli_reconnect(conn.get()), 0) << err.message;
    EXPECT_EQ(srv.server.connections(), 2);
    EXPECT_EQ(cmds_of(srv.server.requests()), (std::vector<int>{1, 1}));
    EXPECT_EQ(conn->block_size, block_size);
    char info[256];
    EXPECT_EQ(jtsd_cli_info(conn.get(), info, sizeof(info)), 0) << "served on the new channel";
    EXPECT_NE(strstr(info, "ver=[1.8.5]"), nullptr);
}

// "jtps": the test server behind stunnel with a certificate of the test CA.
TEST(JtsdConnect, JtpsThroughStunnel) {
    jt_test::TlsFiles files;
    JtsdSettings s;
    s.login = Login::password;
    s.users["alice"] = "s3cret";
    JtsdRemote srv(JtsdRemote::ServerOnly{}, s);
    const uint16_t port = jt_test::free_tcp_port();
    files.dir().put("stunnel.conf",
                    "foreground = yes\npid =\ndebug = 4\ncert = " + files.good.pem + "\nkey = " +
                        files.good.key + "\n[jtsd]\naccept = 127.0.0.1:" + std::to_string(port) +
                        "\nconnect = 127.0.0.1:" + std::to_string(srv.server.port()) + "\n");
    jt_test::PeerSet procs(files.dir().path());
    procs.start("stunnel4", {files.dir() / "stunnel.conf"});
    ASSERT_TRUE(jt_test::wait_tcp_port(port, 10000));
    jt_test::ClientCaFile ca(files.ca.c_str());

    ScopedLogLevel level(LOG2_WARN);
    LogCapture log;
    pl_error err{};
    ConnPtr conn(jtsd_cli_connect(
        ("jtps://alice:s3cret@127.0.0.1:" + std::to_string(port) + "/").c_str(), nullptr, &err));
    ASSERT_NE(conn, nullptr) << err.message;
    EXPECT_NE(conn->chan.ssl, nullptr);
    EXPECT_EQ(log.count(LOG2_WARN, "jtps"), 0) << "the password form under TLS needs no warning";
    int64_t fd = -1;
    ASSERT_EQ(cli_open(conn.get(), "/t.bin", OS_FILE_O_RDWR | OS_FILE_O_CREAT, &fd), CLI_STATUS_OK);
    int32_t n = 0;
    ASSERT_EQ(cli_write(conn.get(), fd, "over tls", 8, &n), CLI_STATUS_OK);
    EXPECT_EQ(jt_test::read_file(srv.dir.file("t.bin")), "over tls");
    EXPECT_EQ(cli_close(conn.get(), fd), CLI_STATUS_OK);
}

}  // namespace
