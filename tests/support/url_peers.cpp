// Servers for the URL driver's tests: configurations, start-up and the wait for their ports.
#include "support/url_peers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/run_cmd.h"

namespace jt_test {
namespace {

// Each port gets up to 15 seconds to start listening.
constexpr int kStartMs = 15000;

// The failure is non-fatal. The server's log is appended to the message only when a path is given.
void expect_listening(uint16_t port, const std::string &what, const std::string &log) {
    EXPECT_TRUE(wait_tcp_port(port, kStartMs))
        << what << " does not listen on " << port << "; its log:\n"
        << (log.empty() ? "" : read_file(log));
}

// Helper scripts are found under the source tree named by JT_SOURCE_DIR.
std::string support_script(const char *name) {
    return std::string(JT_SOURCE_DIR) + "/tests/support/" + name;
}

bool is_root() {
    return geteuid() == 0;
}

// Strips trailing CR and LF, so a .pub line can take a prefix and a newline of its own.
std::string trim_nl(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

void ssh_keygen(const std::vector<std::string> &args) {
    const CmdResult r = run_cmd("/usr/bin/ssh-keygen", args);
    EXPECT_EQ(r.status, 0) << "ssh-keygen: " << r.err;
}

}  // namespace

NginxPeer::NginxPeer(const ScratchDir &dir, const std::string &root, const TlsCert &cert,
                     const std::string &locations) {
    http_port = free_tcp_port();
    https_port = free_tcp_port();
    while (https_port == http_port) https_port = free_tcp_port();
    h2_port = free_tcp_port();
    while (h2_port == http_port || h2_port == https_port) h2_port = free_tcp_port();
    access_log = dir / "nginx_access.log";
    const std::string tmp = dir / "nginx_tmp";
    // Holds nginx's temporary files, which are pointed here just below.
    mkdir(tmp.c_str(), 0700);
    std::string conf = "daemon off;\nworker_processes 1;\n";
    // Workers of a root master run as nobody unless told otherwise, and could not read the
    // test's private directories.
    if (is_root()) conf += "user root root;\n";
    // The jt format writes the fields in the order the header describes. The error log and pid
    // file also stay in dir.
    conf += "error_log " + (dir / "nginx_error.log") + " info;\npid " + (dir / "nginx.pid") +
            ";\nevents { worker_connections 256; }\nhttp {\n  default_type "
            "application/octet-stream;\n"
            "  log_format jt '$remote_addr \"$request\" \"$http_range\" $status "
            "\"$http_if_range\" $body_bytes_sent';\n"
            "  access_log " +
            access_log + " jt;\n";
    for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf += std::string("  ") + t + "_temp_path " + tmp + "/" + t + ";\n";
    // The string begins with "; ", which ends the listen directive, and adds the certificate
    // directives after it.
    const std::string tls = "; ssl_certificate " + cert.pem + "; ssl_certificate_key " + cert.key;
    conf += "  server { listen 127.0.0.1:" + std::to_string(http_port) + "; root " + root + "; " +
            locations + " }\n  server { listen 127.0.0.1:" + std::to_string(https_port) + " ssl" +
            tls + "; root " + root + "; " + locations +
            " }\n  server { listen 127.0.0.1:" + std::to_string(h2_port) + " ssl http2" + tls +
            "; root " + root + "; " + locations + " }\n}\n";
    dir.put("nginx.conf", conf);
    const std::string log = dir / "nginx.out";
    // -p sets the prefix to dir. -e names the error log before the configuration is read.
    proc_ = std::make_unique<PeerProcess>(
        "nginx",
        std::vector<std::string>{"-p", dir.path(), "-c", dir / "nginx.conf", "-e",
                                 dir / "nginx_error.log"},
        log);
    // Each port is awaited in turn, and any failure reports nginx's error log.
    expect_listening(http_port, "nginx", dir / "nginx_error.log");
    expect_listening(https_port, "nginx", dir / "nginx_error.log");
    expect_listening(h2_port, "nginx", dir / "nginx_error.log");
}

PyHttpPeer::PyHttpPeer(const ScratchDir &dir, const std::string &name, const std::string &root,
                       const TlsCert *cert, uint16_t on_port) {
    // An on_port of 0 picks a free port.
    port = on_port != 0 ? on_port : free_tcp_port();
    log = dir / (name + ".log");
    std::vector<std::string> args = {support_script("http_peer.py"), std::to_string(port), root};
    if (cert) args.insert(args.end(), {cert->pem, cert->key});
    proc_ = std::make_unique<PeerProcess>("/usr/bin/python3", args, log);
    expect_listening(port, name, log);
}

FtpPeer::FtpPeer(const ScratchDir &dir, const std::string &root, const std::string &user,
                 const std::string &password, const std::vector<std::string> &options) {
    port = free_tcp_port();
    // The log is named after the port, so several FtpPeer objects in one directory keep separate
    // logs.
    log = dir / ("ftp_peer_" + std::to_string(port) + ".log");
    std::vector<std::string> args = {support_script("ftp_peer.py"), std::to_string(port), root,
                                     user, password};
    args.insert(args.end(), options.begin(), options.end());
    proc_ = std::make_unique<PeerProcess>("/usr/bin/python3", args, log);
    expect_listening(port, "pyftpdlib", log);
}

VsftpdPeer::VsftpdPeer(const ScratchDir &dir, const std::string &root, const TlsCert &cert) {
    port = free_tcp_port();
    log = dir / "vsftpd.log";
    // Anonymous sessions run as the package's "ftp" user, jailed in root. An empty directory
    // owned by root is the jail of the server's unprivileged parts.
    const std::string empty = dir / "vsftpd_empty";
    mkdir(empty.c_str(), 0755);
    // Shell command: a+rX gives everyone read access, and execute access on directories and on
    // files already executable.
    EXPECT_EQ(run_cmd("chmod -R a+rX '" + root + "'"), 0);
    std::string conf =
        "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
        std::to_string(port) +
        "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root=" + root +
        "\nlocal_enable=NO\nwrite_enable=NO\nsecure_chroot_dir=" + empty +
        "\nssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
        "force_anon_data_ssl=YES\nrsa_cert_file=" +
        cert.pem + "\nrsa_private_key_file=" + cert.key +
        "\nseccomp_sandbox=NO\nxferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" + log +
        "\n";
    // Without root, the server stays the user that launched it instead of switching users.
    if (!is_root()) conf += "run_as_launching_user=YES\n";
    dir.put("vsftpd.conf", conf);
    proc_ = std::make_unique<PeerProcess>("vsftpd", std::vector<std::string>{dir / "vsftpd.conf"},
                                          dir / "vsftpd.out");
    expect_listening(port, "vsftpd", dir / "vsftpd.out");
}

SshdPeer::SshdPeer(const ScratchDir &dir) {
    port = free_tcp_port();
    const passwd *pw = getpwuid(geteuid());
    // If getpwuid finds no entry, the name falls back to "root".
    user = pw ? pw->pw_name : "root";
    home = dir / "home";
    const std::string ssh = home + "/.ssh";
    mkdir(home.c_str(), 0700);
    mkdir(ssh.c_str(), 0700);
    // PEM keys: libssh2 reads them with every crypto back end.
    ssh_keygen({"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", ssh + "/id_rsa"});
    // An RSA host key, the kind every server has: for it libcurl names three signature methods
    // to libssh2, and libssh2 1.10 drops the two SHA-2 ones it does not know; that path is the
    // one the sanitizer build must get through. The SHA-1 method it keeps is switched back on
    // below.
    ssh_keygen({"-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", dir / "host_key"});
    // This key is never given to the server. Its line in other_key lets a test offer a known_hosts
    // entry that does not match.
    ssh_keygen({"-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", dir / "other_host_key"});
    const std::string host = "[127.0.0.1]:" + std::to_string(port) + " ";
    known_hosts = host + trim_nl(read_file(dir / "host_key.pub"));
    other_key = host + trim_nl(read_file(dir / "other_host_key.pub"));
    // The client's known_hosts holds only the entry that matches the server's real key.
    write_file(ssh + "/known_hosts", known_hosts + "\n");
    // The authorized_keys file lies outside home, and sshd_config names it by its full path.
    // StrictModes no skips the ownership checks on the scratch files.
    write_file(dir / "authorized_keys", read_file(ssh + "/id_rsa.pub"));
    dir.put("sshd_config", "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                               (dir / "host_key") + "\nPidFile " + (dir / "sshd.pid") +
                               "\nAuthorizedKeysFile " + (dir / "authorized_keys") +
                               "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                               "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n"
                               // Debian 12's libssh2 (1.10) signs RSA logins and checks RSA
                               // host keys with SHA-1 only.
                               "PubkeyAcceptedAlgorithms +ssh-rsa\nHostKeyAlgorithms +ssh-rsa\n"
                               "LogLevel VERBOSE\n");
    // The privilege separation directory the server insists on.
    mkdir("/run/sshd", 0755);
    log = dir / "sshd.log";
    // -D keeps sshd in the foreground under PeerProcess. -e sends its log to stderr, which goes to
    // log.
    proc_ = std::make_unique<PeerProcess>(
        "/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", dir / "sshd_config"}, log);
    expect_listening(port, "sshd", log);
}

}  // namespace jt_test
