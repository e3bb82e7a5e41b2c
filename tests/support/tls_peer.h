// TLS peers for tests: a CA and server certificates made with openssl, the arguments of an
// openssl s_server that answers each line reversed, and a guard that points the client
// configuration's CA file at a test CA.
#pragma once

#include <string>
#include <vector>

#include "libjtcli/client.h"
#include "libssl/polarssl.h"
#include "support/env_var.h"
#include "support/file_fixture.h"

namespace jt_test {

struct TlsCert {
    std::string pem;
    std::string key;
};

// Made once by the constructor in a scratch directory (openssl req and openssl x509); a
// failing openssl fails the running test.
class TlsFiles {
  public:
    TlsFiles();
    const ScratchDir &dir() const { return dir_; }

  private:
    ScratchDir dir_;

  public:
    std::string ca;        // the test CA (PEM)
    std::string other_ca;  // a second CA that signs foreign
    TlsCert good;          // RSA key, by ca: DNS:localhost, IP:127.0.0.1, IP:::1
    TlsCert wrong_name;    // by ca: DNS:other.example only
    TlsCert ip_only;       // by ca: IP:127.0.0.1 only
    TlsCert foreign;       // by other_ca, names as good
    TlsCert dns_only;      // by ca: DNS:localhost and the address as a DNS entry, no IP entry
    TlsCert wrong_ip;      // by ca: DNS:localhost, IP:127.0.0.2
    TlsCert expired;       // by ca, names as good, valid until a day ago
    // An OPENSSL_CONF under which OpenSSL speaks TLS 1.1 (the system's refuses it).
    std::string legacy_conf;
};

// Arguments of "openssl s_server" on 127.0.0.1:port with the certificate, answering every line
// it receives reversed; extra arguments follow.
std::vector<std::string> s_server_args(const TlsCert &cert, uint16_t port,
                                       const std::vector<std::string> &extra = {});

// While it lives the client configuration is read from a scratch directory whose "conf"
// section names ca_file (no key at all when ca_file is null) followed by the lines of more, and
// the TLS client configuration is made anew on the next connect. Restores both, and the
// variables they export, on exit.
class ClientCaFile {
  public:
    explicit ClientCaFile(const char *ca_file, const std::string &more = "")
        : conf_dir_("JT_ENV_CONF_DIR", nullptr),
          proxy_file_("JT_PROXY_FILE", nullptr),
          cache_("JT_CACHE", nullptr) {
        dir_.put(JT_CLIENT_INI,
                 (ca_file != nullptr ? std::string("[conf]\nca_file = ") + ca_file + "\n"
                                     : std::string("[conf]\nread_timeout = 15\n")) +
                     more);
        jt_conf_set_path(dir_.path().c_str());
        libssl_exit();
    }
    ~ClientCaFile() {
        libssl_exit();
        jt_conf_exit();
    }
    ClientCaFile(const ClientCaFile &) = delete;
    ClientCaFile &operator=(const ClientCaFile &) = delete;

  private:
    EnvVar conf_dir_, proxy_file_, cache_;
    ScratchDir dir_;
};

}  // namespace jt_test
