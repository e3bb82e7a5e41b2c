// TLS peers for tests: certificates made with openssl, s_server arguments.
#include "support/tls_peer.h"

#include <gtest/gtest.h>

#include "support/run_cmd.h"

namespace jt_test {
namespace {

// Runs /usr/bin/openssl with the given arguments; args[0] is the subcommand and names it in the
// failure message. EXPECT_EQ is non-fatal, so a failed step marks the test failed while
// construction goes on.
void openssl(const std::vector<std::string> &args) {
    const CmdResult r = run_cmd("/usr/bin/openssl", args);
    EXPECT_EQ(r.status, 0) << "openssl " << args[0] << ": " << r.err;
}

// A key (RSA 2048, else EC P-256) and a certificate signed by the CA's key, valid for the days
// given from now (-1: it expired a day ago).
TlsCert make_cert(const ScratchDir &dir, const std::string &name, const std::string &ca,
                  const std::string &san, bool rsa, int serial, int days = 2) {
    // Both paths are fixed by name alone (dir/name.pem, dir/name.key); openssl fills the files in
    // the two steps below.
    TlsCert c{dir / (name + ".pem"), dir / (name + ".key")};
    const std::string csr = dir / (name + ".csr");
    const std::string ext = dir / (name + ".ext");
    // x509 reads this file through -extfile, so the certificate carries exactly the names given in
    // san.
    dir.put(name + ".ext", "subjectAltName=" + san + "\n");
    std::vector<std::string> key = {"-newkey", "rsa:2048"};
    // With rsa false, the RSA options are replaced by an EC key on the P-256 curve.
    if (!rsa) key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
    std::vector<std::string> req = {"req"};
    req.insert(req.end(), key.begin(), key.end());
    // -nodes writes the key unencrypted, so a server can load it without a passphrase.
    req.insert(req.end(), {"-nodes", "-keyout", c.key, "-out", csr, "-subj", "/CN=" + name});
    openssl(req);
    // Signs with the CA's files, found by the CA's name alone. A days value of -1 makes a
    // certificate whose validity ended a day ago.
    openssl({"x509", "-req", "-in", csr, "-CA", dir / (ca + ".pem"), "-CAkey", dir / (ca + ".key"),
             "-set_serial", std::to_string(serial), "-days", std::to_string(days), "-out", c.pem,
             "-extfile", ext});
    return c;
}

// Self-signed EC CA valid for two days. Only the certificate path is returned; make_cert finds the
// key as dir/name.key.
std::string make_ca(const ScratchDir &dir, const std::string &name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir / (name + ".key"), "-out", dir / (name + ".pem"), "-days", "2", "-subj",
             "/CN=jtdd test " + name});
    return dir / (name + ".pem");
}

}  // namespace

TlsFiles::TlsFiles() {
    const std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    // The CAs must exist before the certificates, because make_cert reads their key files. The
    // serials 1 to 7 are all distinct.
    ca = make_ca(dir_, "ca");
    other_ca = make_ca(dir_, "other_ca");
    good = make_cert(dir_, "good", "ca", names, true, 1);
    wrong_name = make_cert(dir_, "wrong_name", "ca", "DNS:other.example", false, 2);
    ip_only = make_cert(dir_, "ip_only", "ca", "IP:127.0.0.1", false, 3);
    foreign = make_cert(dir_, "foreign", "other_ca", names, false, 4);
    dns_only = make_cert(dir_, "dns_only", "ca", "DNS:localhost,DNS:127.0.0.1", false, 5);
    wrong_ip = make_cert(dir_, "wrong_ip", "ca", "DNS:localhost,IP:127.0.0.2", false, 6);
    expired = make_cert(dir_, "expired", "ca", names, false, 7, -1);
    // MinProtocol None and SECLEVEL=0 lift the system's lower protocol limit and its cipher
    // restrictions.
    legacy_conf = dir_ / "legacy.cnf";
    dir_.put("legacy.cnf",
             "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
             "[ssl_sect]\nsystem_default = system_default_sect\n[system_default_sect]\n"
             "MinProtocol = None\nCipherString = DEFAULT@SECLEVEL=0\n");
}

std::vector<std::string> s_server_args(const TlsCert &cert, uint16_t port,
                                       const std::vector<std::string> &extra) {
    // The server binds only to 127.0.0.1. -rev echoes each line reversed, and -quiet suppresses
    // session output.
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",    cert.pem,  "-key",
                                     cert.key,   "-rev",    "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace jt_test
