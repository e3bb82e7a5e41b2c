// Servers for the URL driver's tests, each started on free loopback ports with a configuration
// of its own in the caller's directory and stopped with the object: nginx over HTTP and HTTPS,
// Python http.server handlers, pyftpdlib, vsftpd with implicit TLS, and sshd.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/net_peer.h"
#include "support/tls_peer.h"

namespace jt_test {

// nginx serving the files of root on 127.0.0.1 over HTTP, over HTTPS with cert, and over
// HTTPS with cert offering HTTP/2, each server with the locations given too; every request
// goes to access_log as: address "request line" "Range header" status "If-Range header".
class NginxPeer {
  public:
    NginxPeer(const ScratchDir &dir, const std::string &root, const TlsCert &cert,
              const std::string &locations = "");
    uint16_t http_port = 0;
    uint16_t https_port = 0;
    uint16_t h2_port = 0;
    std::string access_log;

  private:
    std::unique_ptr<PeerProcess> proc_;
};

// tests/support/http_peer.py on 127.0.0.1 (over TLS with cert when given), its log in log; on
// the port given, or on a free one.
class PyHttpPeer {
  public:
    PyHttpPeer(const ScratchDir &dir, const std::string &name, const std::string &root,
               const TlsCert *cert = nullptr, uint16_t on_port = 0);
    uint16_t port = 0;
    std::string log;

  private:
    std::unique_ptr<PeerProcess> proc_;
};

// tests/support/ftp_peer.py (pyftpdlib): one user who reads root; commands logged to log.
// options go to the script: "norest" (REST answered 502), "rate=<bytes a second>".
class FtpPeer {
  public:
    FtpPeer(const ScratchDir &dir, const std::string &root, const std::string &user,
            const std::string &password, const std::vector<std::string> &options = {});
    uint16_t port = 0;
    std::string log;

  private:
    std::unique_ptr<PeerProcess> proc_;
};

// vsftpd with implicit TLS (cert) serving root to anonymous users. Makes root and its files
// readable by the unprivileged user ("ftp") the server switches to.
class VsftpdPeer {
  public:
    VsftpdPeer(const ScratchDir &dir, const std::string &root, const TlsCert &cert);
    uint16_t port = 0;
    std::string log;  // every command, as: FTP command: Client "127.0.0.1", "RETR data.bin"

  private:
    std::unique_ptr<PeerProcess> proc_;
};

// sshd -D on 127.0.0.1 with an RSA host key of its own, letting the effective user log in with the
// key pair in home/.ssh (id_rsa). home/.ssh/known_hosts names the server's key.
class SshdPeer {
  public:
    explicit SshdPeer(const ScratchDir &dir);
    uint16_t port = 0;
    std::string user;         // the login name of the effective user
    std::string home;         // a HOME for the client
    std::string known_hosts;  // the line of home/.ssh/known_hosts that names the server
    std::string other_key;    // the same line with another host key
    std::string log;          // the server's log (LogLevel VERBOSE: one line per login)

  private:
    std::unique_ptr<PeerProcess> proc_;
};

}  // namespace jt_test
