// Proxy choice and the proxy file: precedence, stored passwords, hostile entries, file modes,
// and no credential in log lines or error texts.
#include "libnet/proxy_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libjtcli/client.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/jtile.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"

namespace {

using jt_test::EnvVar;
using jt_test::file_mode;
using jt_test::LogCapture;
using jt_test::ScratchDir;

class ProxyConf : public ::testing::Test {
  protected:
    void SetUp() override {
        jtile_init();
        file_ = dir_ / "jt_proxy.ini";
        out_ = std::make_unique<proxy_conf>();
    }
    // Writes the proxy file and points JT_PROXY_FILE at it.
    void put(const std::string &ini) { dir_.put("jt_proxy.ini", ini); }

    ScratchDir dir_;
    std::string file_;
    EnvVar proxy_file_{"JT_PROXY_FILE", (dir_ / "jt_proxy.ini")};
    EnvVar http_proxy_{"http_proxy", nullptr};
    std::unique_ptr<proxy_conf> out_;
};

// A password of 127 bytes (the most the file takes) with ':', '@', '%' and bytes above 0x7f.
std::string long_password() {
    std::string p = "p:a@s%s";
    for (int i = 0; p.size() < 127; ++i) p += static_cast<char>(0x80 + (i % 0x7f));
    return p;
}

TEST_F(ProxyConf, SaveAndLoadRoundTrip) {
    auto in = std::make_unique<proxy_conf>();
    in->id = PROXY_SOCKS5;
    strcpy(in->ip, "127.0.0.1");
    in->port = 1080;
    strcpy(in->user, "alice");
    const std::string pwd = long_password();
    strcpy(in->pwd, pwd.c_str());
    ASSERT_EQ(conf_proxy_save(file_.c_str(), "corp", in.get()), 0);
    EXPECT_EQ(file_mode(file_), 0600);
    const std::string text = jt_test::read_file(file_);
    EXPECT_EQ(text.find("p:a@s"), std::string::npos) << "password stored in clear";
    EXPECT_NE(text.find("proto=socks5"), std::string::npos) << text;

    char url[8192];
    pl_error err{};
    ASSERT_EQ(conf_proxy_load(file_.c_str(), "corp", out_.get(), url, &err), 0)
        << errp_get_str(&err);
    EXPECT_EQ(out_->id, PROXY_SOCKS5);
    EXPECT_STREQ(out_->proto, "socks5");
    EXPECT_STREQ(out_->ip, "127.0.0.1");
    EXPECT_EQ(out_->port, 1080);
    EXPECT_STREQ(out_->user, "alice");
    EXPECT_EQ(std::string(out_->pwd), pwd);
    EXPECT_EQ(std::string(url), "socks5://alice:" + pwd + "@127.0.0.1:1080");

    // A file made readable by others is made private again by the next save, and saves keep
    // its other sections.
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    in->id = PROXY_HTTP;
    in->pwd[0] = '\0';
    ASSERT_EQ(conf_proxy_save(file_.c_str(), "web", in.get()), 0);
    EXPECT_EQ(file_mode(file_), 0600);
    ASSERT_EQ(conf_proxy_load(file_.c_str(), "web", out_.get(), url, &err), 0);
    EXPECT_STREQ(url, "http://127.0.0.1:1080");
    ASSERT_EQ(conf_proxy_load(file_.c_str(), "corp", out_.get(), nullptr, &err), 0);

    // 128 bytes do not fit the stored form.
    strcpy(in->pwd, (pwd + "x").c_str());
    LogCapture log;
    EXPECT_EQ(conf_proxy_save(file_.c_str(), "big", in.get()), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "encode data failed"));
    // An id outside the list is stored as the word the loader refuses.
    in->id = 7;
    in->pwd[0] = '\0';
    ASSERT_EQ(conf_proxy_save(file_.c_str(), "odd", in.get()), 0);
    EXPECT_EQ(conf_proxy_load(file_.c_str(), "odd", out_.get(), nullptr, &err), -1);
    EXPECT_EQ(errp_get_str(&err),
              "[" + file_ + "] [odd] proto = unkown: not http, socks4 or socks5");
}

TEST_F(ProxyConf, HostileEntriesOfTheFile) {
    put("[badhex]\nproto = http\nip = h\nport = 1\npwd = 7a7G\n"
        "[oddhex]\nproto = http\nip = h\nport = 1\npwd = 616\n"
        "[longhex]\nproto = http\nip = h\nport = 1\npwd = " +
        std::string(256, 'a') +
        "\n"
        "[noport]\nproto = http\nip = h\n"
        "[bigport]\nproto = http\nip = h\nport = 70000\n"
        "[wordport]\nproto = http\nip = h\nport = abc\n"
        "[hexport]\nproto = http\nip = h\nport = 0x50\n"
        "[zeroport]\nproto = http\nip = h\nport = 0\n"
        "[noip]\nproto = http\nport = 8080\n"
        "[ftp]\nproto = ftp\nip = h\nport = 1\n"
        "[upper]\nproto = HTTP\nip = h\nport = 1\n"
        "[longuser]\nproto = http\nip = h\nport = 1\nuser = " +
        std::string(5000, 'u') +
        "\n"
        "[okhex]\nproto = socks4\nip = h\nport = 1\nuser = u\npwd = 4A4b\n");
    struct Case {
        const char *name;
        int result;
        std::string text;  // after "[file] [name] "
    };
    const std::string pwd_text =
        "pwd = _: not the password's bytes in hexadecimal (at most 127 bytes)";
    const std::string port_text = ": not a port number from 1 to 65535";
    const Case cases[] = {
        {"badhex", -1, pwd_text},
        {"oddhex", -1, pwd_text},
        {"longhex", -1, pwd_text},
        {"noport", -1, "port = " + port_text},
        {"bigport", -1, "port = 70000" + port_text},
        {"wordport", -1, "port = abc" + port_text},
        {"hexport", -1, "port = 0x50" + port_text},
        {"zeroport", -1, "port = 0" + port_text},
        {"noip", -1, "ip = : no host is named"},
        {"ftp", -1, "proto = ftp: not http, socks4 or socks5"},
        {"upper", -1, "proto = HTTP: not http, socks4 or socks5"},
        {"longuser", -1, "user = (5000 bytes): longer than 4095 bytes"},
        {"missing", -1, ""},
        {"okhex", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pl_error err{};
        EXPECT_EQ(conf_proxy_get(nullptr, c.name, out_.get(), &err), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out_->id, PROXY_SOCKS4);
            EXPECT_STREQ(out_->pwd, "JK");
        } else if (c.text.empty()) {
            EXPECT_STREQ(errp_get_str(&err), "proxy name [missing] does not exist");
        } else {
            // Each wrong value is named with its file and section, and the run is refused.
            EXPECT_EQ(errp_get_str(&err), "[" + file_ + "] [" + c.name + "] " + c.text);
        }
    }
    // Without a proxy file a named proxy cannot be found; the failure says which file is
    // missing and why there is none, not the name of an unset variable.
    const struct {
        const char *why;
        const char *file;  // JT_PROXY_FILE, or null: unset
        std::string text;
    } no_file[] = {
        {"no client configuration", nullptr,
         "proxy [okhex]: no proxy file, as no client configuration (jt_client.ini) was taken: "
         "jt_proxy.ini is read beside it"},
        {"a file that is not there", "/nonexistent/jt_proxy.ini",
         "proxy [okhex]: the proxy file [/nonexistent/jt_proxy.ini] is missing or was passed "
         "over"},
    };
    for (const auto &c : no_file) {
        SCOPED_TRACE(c.why);
        EnvVar file("JT_PROXY_FILE", c.file);
        pl_error err{};
        EXPECT_EQ(conf_proxy_get("", "okhex", out_.get(), &err), -1);
        EXPECT_EQ(errp_get_str(&err), c.text);
    }
}

TEST_F(ProxyConf, ChoiceOfTheProxy) {
    put("[named]\nproto = socks4\nip = 10.1.1.1\nport = 1081\n");
    struct Case {
        const char *why;
        const char *url;
        const char *name;
        const char *env;
        int result;
        int32_t id;
        const char *ip;
        int32_t port;
        const char *user;
        const char *pwd;
    };
    const Case cases[] = {
        {"nothing at all", nullptr, nullptr, nullptr, 1, 0, "", 0, "", ""},
        {"empty texts", "", "", nullptr, 1, 0, "", 0, "", ""},
        {"empty environment", nullptr, nullptr, "", 1, 0, "", 0, "", ""},
        {"environment, socks5", nullptr, nullptr, "socks5://u:p%40@127.0.0.1:1080", 0, 3,
         "127.0.0.1", 1080, "u", "p%40"},
        {"environment, http", "", "", "http://[::1]:3128/", 0, 1, "::1", 3128, "", ""},
        {"name before environment", nullptr, "named", "http://h:1", 0, 2, "10.1.1.1", 1081, "", ""},
        {"URL before name", "socks5://a:b@h2:9", "named", "http://h:1", 0, 3, "h2", 9, "a", "b"},
        {"environment without port", nullptr, nullptr, "http://h", -1, 0, "", 0, "", ""},
        {"environment of another scheme", nullptr, nullptr, "ftp://h:21", -1, 0, "", 0, "", ""},
        // As curl and wget take it: an HTTP proxy.
        {"environment without scheme", nullptr, nullptr, "127.0.0.1:3128", 0, 1, "127.0.0.1", 3128,
         "", ""},
        {"environment without scheme, with a login", nullptr, nullptr, "u:SECRET4@127.0.0.1:3128",
         0, 1, "127.0.0.1", 3128, "u", "SECRET4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EnvVar env("http_proxy", c.env);
        *out_ = proxy_conf{};
        out_->port = -5;  // untouched when no proxy applies
        pl_error err{};
        EXPECT_EQ(conf_proxy_get(c.url, c.name, out_.get(), &err), c.result) << errp_get_str(&err);
        if (c.result != 0) {
            if (c.result == 1) {
                EXPECT_EQ(out_->port, -5);
            }
            continue;
        }
        EXPECT_EQ(out_->id, c.id);
        EXPECT_STREQ(out_->ip, c.ip);
        EXPECT_EQ(out_->port, c.port);
        EXPECT_STREQ(out_->user, c.user);
        EXPECT_STREQ(out_->pwd, c.pwd);
    }
}

// Proxy URLs reach log lines and error texts only masked.
TEST_F(ProxyConf, NoCredentialInLogsOrErrors) {
    jt_test::ScopedLogLevel verbose(LOG2_VERB);
    put("[p]\nproto = http\nip = 127.0.0.1\nport = 3128\nuser = zed\npwd = 7365637265745f31\n");
    const char *secret = "secret_1";
    LogCapture log;
    pl_error err{};
    ASSERT_EQ(conf_proxy_get(nullptr, "p", out_.get(), &err), 0);
    EXPECT_STREQ(out_->pwd, secret);
    {
        EnvVar env("http_proxy", "socks5://zed:secret_1@127.0.0.1:1080");
        ASSERT_EQ(conf_proxy_get(nullptr, nullptr, out_.get(), &err), 0);
    }
    {
        EnvVar env("http_proxy", "zed:secret_1@127.0.0.1:3128");
        ASSERT_EQ(conf_proxy_get(nullptr, nullptr, out_.get(), &err), 0);
    }
    EXPECT_EQ(conf_proxy_get("http://zed:secret_1@[::1", nullptr, out_.get(), &err), -1);
    EXPECT_EQ(std::string(errp_get_str(&err)).find(secret), std::string::npos)
        << errp_get_str(&err);
    {
        EnvVar env("http_proxy", "http://zed:secret_1@bad host:1");
        EXPECT_EQ(conf_proxy_get(nullptr, nullptr, out_.get(), &err), -1);
        EXPECT_EQ(std::string(errp_get_str(&err)).find(secret), std::string::npos);
    }
    EXPECT_TRUE(log.has(LOG2_DBG, "use proxy=p [http://user:pwd@host:port")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "use http_proxy=socks5://user:pwd@host:port")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "use http_proxy=http://user:pwd@host:port")) << log.dump();
    for (const auto &l : log.lines()) {
        EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("zed"), std::string::npos) << l.text;
    }
}

TEST_F(ProxyConf, LoadingWarnsAboutAFileOthersCanRead) {
    put("[p]\nproto = http\nip = h\nport = 1\n");
    for (mode_t mode : {0600, 0640, 0604}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(file_.c_str(), mode), 0);
        LogCapture log;
        ASSERT_EQ(conf_proxy_load(file_.c_str(), "p", out_.get(), nullptr, nullptr), 0);
        EXPECT_EQ(log.has(LOG2_WARN, "readable by others"), mode != 0600);
    }
}

// The editor's operations on the client configuration's proxy file.
TEST_F(ProxyConf, ListRenameAndIndex) {
    EnvVar conf_dir("JT_ENV_CONF_DIR", nullptr);
    jt_conf_exit();
    ASSERT_EQ(jt_conf_set_path(dir_.path().c_str()), 0);
    auto p = std::make_unique<proxy_conf>();
    p->id = PROXY_HTTP;
    strcpy(p->ip, "h");
    p->port = 3128;
    ASSERT_EQ(conf_proxy_rename_save("", "first", p.get()), 0);
    p->port = 3129;
    ASSERT_EQ(conf_proxy_rename_save("", "second", p.get()), 0);
    p->port = 3130;
    ASSERT_EQ(conf_proxy_rename_save("first", "renamed", p.get()), 0);

    str_vector *v = conf_proxy_list();
    ASSERT_NE(v, nullptr);
    std::vector<std::string> names(v->items, v->items + v->top);
    str_vector_free(v);
    EXPECT_EQ(names, (std::vector<std::string>{"renamed", "second"}));

    char name[256];
    EXPECT_EQ(conf_proxy_name_by_index(2, name), 0);
    EXPECT_STREQ(name, "second");
    EXPECT_EQ(conf_proxy_name_by_index(0, name), -1);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(conf_proxy_name_by_index(3, name), -1);
    EXPECT_STREQ(name, "");
    ASSERT_EQ(conf_proxy_load_by_index(1, name, out_.get()), 0);
    EXPECT_STREQ(name, "renamed");
    EXPECT_EQ(out_->port, 3130);
    char url[8192];
    ASSERT_EQ(conf_proxy_load_default("second", url), 0);
    EXPECT_STREQ(url, "http://h:3129");
    jt_conf_exit();
}

}  // namespace
