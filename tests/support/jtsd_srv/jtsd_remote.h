// A served scratch directory, the stand-in server on it and one connection to it, for the
// tests of the remote client's interface.
#pragma once

#include <string>

#include "libjtsd/sd_client.h"
#include "support/file_fixture.h"
#include "support/jtsd_srv/jtsd_srv.h"

namespace jt_test {

struct JtsdRemote {
    // Connects with the query (e.g. "?read_timeout=1") as user and password when given; conn
    // is null when that failed (err tells why). The block size is the LAN's, whatever the
    // round trip measured on a loaded machine, so that requests are cut the same way.
    explicit JtsdRemote(JtsdSettings s = {}, const std::string &query = "",
                        const std::string &user = "", const std::string &password = "")
        : server((s.root = dir.path(), s)) {
        conn = jtsd_cli_connect(server.url("/" + query, user, password).c_str(), nullptr, &err);
        if (conn != nullptr) conn->block_size = JTSD_BLOCK_SIZE_LAN;
    }
    ~JtsdRemote() { jtsd_cli_exit(conn); }
    JtsdRemote(const JtsdRemote &) = delete;
    JtsdRemote &operator=(const JtsdRemote &) = delete;

    ScratchDir dir;
    JtsdServer server;
    pl_error err{};
    jtsd_cli_ctx *conn = nullptr;
};

}  // namespace jt_test
