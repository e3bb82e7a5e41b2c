// Asks the independent JTI reader and overlay model (tests/support/jti_peer.py) and builds
// cache files by hand for the tests of the write cache and its driver.
//
// Header only: it stands on the JTI library, which not every test program links.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/basic/byte_order.h"
#include "support/file_fixture.h"
#include "support/run_cmd.h"

namespace jt_test {

inline CmdResult jti_peer(const std::vector<std::string> &args) {
    std::vector<std::string> all{JT_SOURCE_DIR "/tests/support/jti_peer.py"};
    all.insert(all.end(), args.begin(), args.end());
    return run_cmd("/usr/bin/python3", all);
}

// The overlay as the independent reader rebuilds it from the cache file and the source; the
// numbers of the cached blocks go to *cached.
inline std::string jti_peer_view(const std::string &cache, const std::string &source,
                                 const std::string &scratch, std::string *cached = nullptr) {
    const CmdResult r = jti_peer({"view", cache, source, scratch});
    EXPECT_EQ(r.status, 0) << r.err;
    if (cached) {
        *cached = r.out;
        while (!cached->empty() && cached->back() == '\n') cached->pop_back();
    }
    return read_file(scratch);
}

// One patch laid over the source: offset and bytes.
struct JtiPatch {
    int64_t offset;
    std::string bytes;
};

// The source with the patches laid over it in order, as the model computes it.
inline std::string jti_peer_model(const std::string &source, const std::vector<JtiPatch> &patches,
                                  const std::string &scratch) {
    std::string rec;
    for (const JtiPatch &p : patches) {
        char head[16];
        store_le<uint64_t>(head, static_cast<uint64_t>(p.offset));
        store_le<uint64_t>(head + 8, p.bytes.size());
        rec.append(head, sizeof(head)).append(p.bytes);
    }
    write_file(scratch + ".patches", rec);
    const CmdResult r = jti_peer({"model", source, scratch + ".patches", scratch});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(scratch);
}

// "%x.cache" of zlib's CRC-32 of each name.
inline std::vector<std::string> jti_peer_names(const std::vector<std::string> &names) {
    std::vector<std::string> args{"names"};
    args.insert(args.end(), names.begin(), names.end());
    const CmdResult r = jti_peer(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A cache file's header and table, written field by field in the magic's byte order.
struct JtiFile {
    std::string magic = "JTI0";
    uint16_t major = 1;
    uint16_t minor = 0;
    uint32_t sector_size = 512;
    uint32_t block_size = 0x100000;
    uint64_t raw_size = 0;
    std::vector<uint64_t> table;  // entries as they go to disk
    size_t tail = 0;              // bytes after the table (the blocks)

    std::string bytes() const {
        const bool be = magic == "JTI1";
        std::string out(24 + 8 * table.size() + tail, '\0');
        std::memcpy(out.data(), magic.data(), std::min<size_t>(4, magic.size()));
        auto put = [&](size_t at, auto v) {
            if (be)
                store_be(out.data() + at, v);
            else
                store_le(out.data() + at, v);
        };
        put(4, major);
        put(6, minor);
        put(8, sector_size);
        put(12, block_size);
        put(16, raw_size);
        for (size_t i = 0; i < table.size(); ++i) put(24 + 8 * i, table[i]);
        return out;
    }
};

}  // namespace jt_test
