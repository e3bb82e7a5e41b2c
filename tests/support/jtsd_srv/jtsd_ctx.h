// The stand-in server's per-client contexts and open listings.
//
// Counting rule of a context (what the client's resume relies on): every connection starts
// with a context of its own that counts each request it executes (login and refused requests
// included; the connection close, a request dropped before it was read and the attach requests
// 104 and 105 are not counted). Code 103 answers with the count before itself, then counts
// itself. A connection that attaches to another context with 104 or 105 drops its own
// context: what it executed before the attach is counted nowhere, and from the attach on it
// counts in the context it took over. While a context is enabled (code 101) it keeps the last
// reply it sent, and when its connection ends it is parked with the open files and the
// compression method instead of being closed, until another connection attaches to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct os_dir;

namespace jt_test {

struct JtsdFile;

struct JtsdContext {
    uint64_t id = 0;
    bool enabled = false;
    uint64_t count = 0;  // requests executed, by the rule above
    uint8_t last_cmd = 0;
    std::vector<uint8_t> last_reply;  // the root attribute of the last counted reply
    // Parked with the context while no connection holds it.
    std::map<int64_t, std::unique_ptr<JtsdFile>> files;
    int64_t next_fd = 3;
    std::string pack = "none";
};

// An open listing: the directory read entry by entry into blocks of whole lines.
struct JtsdListing {
    os_dir *dir = nullptr;
    bool extended = false;  // opened on a server from 1.5.3
    std::string pending;    // a line that did not fit the last block
    bool ended = false;     // the end line is out
};

}  // namespace jt_test
