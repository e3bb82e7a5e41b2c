// A served scratch directory, the stand-in server on it and one connection to it, for the
// tests of the remote client's interface and of the server itself.
#pragma once

#include <string>
#include <utility>

#include "libjtsd/sd_client.h"
#include "libjtsd/sd_file.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/os/os_file_flag.h"
#include "support/file_fixture.h"
#include "support/jtsd_srv/jtsd_srv.h"

namespace jt_test {

// A connection that ends (jtsd_cli_exit) with its owner.
using JtsdConnPtr = c_ptr<jtsd_cli_ctx, jtsd_cli_exit>;

// The settings of a server that tells the given version (and platform).
inline JtsdSettings jtsd_version(const std::string &ver, const std::string &plat = "linux") {
    JtsdSettings s;
    s.ver = ver;
    s.plat = plat;
    return s;
}

struct JtsdRemote {
    // The served directory and the server only, for tests that connect on their own terms or
    // speak the protocol by hand.
    struct ServerOnly {};
    explicit JtsdRemote(ServerOnly, JtsdSettings s = {}) : server((s.root = dir.path(), s)) {}
    // Connects with the query (e.g. "?read_timeout=1") as user and password when given; conn
    // is null when that failed (err tells why). The block size is the LAN's, whatever the
    // round trip measured on a loaded machine, so that requests are cut the same way.
    explicit JtsdRemote(JtsdSettings s = {}, const std::string &query = "",
                        const std::string &user = "", const std::string &password = "")
        : JtsdRemote(ServerOnly{}, std::move(s)) {
        conn = jtsd_cli_connect(server.url("/" + query, user, password).c_str(), nullptr, &err);
        if (conn != nullptr) conn->block_size = JTSD_BLOCK_SIZE_LAN;
    }
    ~JtsdRemote() { jtsd_cli_exit(conn); }
    JtsdRemote(const JtsdRemote &) = delete;
    JtsdRemote &operator=(const JtsdRemote &) = delete;

    // Opens name of the served directory on the connection (read-write and created when
    // missing unless flags say otherwise); the request log starts empty after it.
    jtsd_cli_file *open(const std::string &name,
                        uint64_t flags = OS_FILE_O_RDWR | OS_FILE_O_CREAT) {
        jtsd_cli_file *f = jtsd_cli_open(conn, ("/" + name).c_str(), flags);
        server.clear_requests();
        return f;
    }

    ScratchDir dir;
    JtsdServer server;
    pl_error err{};
    jtsd_cli_ctx *conn = nullptr;
};

}  // namespace jt_test
