// Small helpers of the JTZ tests: an image handle that closes itself, whole-image writes and
// reads through the library, and a builder of raw image bytes for damaged and hostile images.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libjtz/libjtz.h"
#include "libpack/zcomp.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/basic/byte_order.h"
#include "libpal/os/os_file_flag.h"

namespace jtz_test {

inline constexpr uint32_t kRead = OS_FILE_O_RDONLY;
inline constexpr uint32_t kCreate = OS_FILE_O_WRONLY | OS_FILE_O_CREAT | OS_FILE_O_TRUNC;
inline constexpr uint32_t kAppend = OS_FILE_O_WRONLY | OS_FILE_O_APPEND;

// An open image (or the error of its open) that is closed at the end of the scope.
struct Image {
    pl_error err{};
    jtz_file *f = nullptr;
    Image(const std::string &path, uint32_t flags) { f = jtz_open(path.c_str(), flags, &err); }
    ~Image() {
        if (f != nullptr) jtz_close(f);
    }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    int close() {
        const int rc = jtz_close(f);
        f = nullptr;
        return rc;
    }
    int64_t write(const std::string &data, int64_t offset = -1) {
        return jtz_pwrite(f, offset, data.data(), data.size());
    }
};

// Appends data in blocks of the image's block length at the end of an open image.
inline void append_all(jtz_file *f, const std::string &data, pl_error *err) {
    const size_t bl = jtz_get_block_len(f);
    for (size_t pos = 0; pos < data.size(); pos += bl) {
        const size_t n = std::min(bl, data.size() - pos);
        ASSERT_EQ(jtz_pwrite(f, -1, data.data() + pos, n), static_cast<int64_t>(n))
            << "block at " << pos << ": " << errp_get_str(err);
    }
}

// Writes data as a new image with the given block length and method.
inline void lib_write(const std::string &path, const std::string &data, uint32_t block_len,
                      uint32_t pack_type = 1) {
    Image im(path, kCreate);
    ASSERT_NE(im.f, nullptr) << errp_get_str(&im.err);
    jtz_set_pack_type(im.f, pack_type);
    ASSERT_EQ(jtz_set_block_len(im.f, block_len), 0);
    append_all(im.f, data, &im.err);
    ASSERT_EQ(im.close(), 0) << errp_get_str(&im.err);
}

// All logical bytes of an image, read in one call; "<error ...>" when it cannot be read.
inline std::string lib_read(const std::string &path, uint32_t flags = kRead) {
    Image im(path, flags);
    if (im.f == nullptr) return "<open error " + std::to_string(im.err.code) + ">";
    std::string out(static_cast<size_t>(jtz_size(im.f)), '\0');
    const int64_t n = jtz_pread(im.f, 0, out.data(), out.size());
    if (n != static_cast<int64_t>(out.size()))
        return "<read " + std::to_string(n) + " error " + std::to_string(im.err.code) + ">";
    return out;
}

// data packed as one block with LZ4's fast mode, as the library packs it.
inline std::string lz4(const std::string &data) {
    zcomp_ctx c{};
    c.id = ZCOMP_LZ4;
    EXPECT_EQ(zcomp_open_ex(&c), 0);
    std::string z(static_cast<size_t>(zcomp_pack_bound(static_cast<int>(data.size()))), '\0');
    const int n = zcomp_pack(&c, data.data(), data.size(), z.data(), z.size());
    zcomp_close(&c);
    EXPECT_GT(n, 0);
    z.resize(static_cast<size_t>(std::max(n, 0)));
    return z;
}

// A little-endian 32-bit word.
inline std::string le32(uint32_t v) {
    std::string w(4, '\0');
    store_le<uint32_t>(w.data(), v);
    return w;
}

// Raw image bytes built piece by piece: a header, then records or any bytes.
struct RawImage {
    jtz_head h{};
    int big = 0;
    std::string body;

    RawImage(uint32_t block_len, int64_t file_len, uint32_t pack_type = 1, int big_endian = 0)
        : big(big_endian) {
        memcpy(h.magic, big ? "JTZ1" : "JTZ0", 4);
        h.major_ver = 1;
        h.pack_type = pack_type;
        h.block_len = block_len;
        h.sector_size = 512;
        h.file_len = file_len;
        h.off_blksize = JTZ_DEF_OFF_BLKSIZE;
        for (int i = 0; i < 16; i++) h.guid[i] = static_cast<uint8_t>(i * 7);
    }
    std::string word(uint32_t v) const {
        std::string w(4, '\0');
        if (big)
            store_be<uint32_t>(w.data(), v);
        else
            store_le<uint32_t>(w.data(), v);
        return w;
    }
    // A record of packed bytes z; closing overrides the closing length word.
    RawImage &record(const std::string &z, int64_t closing = -1) {
        body +=
            word(static_cast<uint32_t>(z.size())) + z + std::string((4 - z.size() % 4) % 4, '\0') +
            word(closing < 0 ? static_cast<uint32_t>(z.size()) : static_cast<uint32_t>(closing));
        return *this;
    }
    RawImage &block(const std::string &plain) {
        return record(h.pack_type == ZCOMP_LZ4 ? lz4(plain) : plain);
    }
    RawImage &bad_block() { return raw(word(0) + word(0)); }
    RawImage &raw(const std::string &bytes) {
        body += bytes;
        return *this;
    }
    std::string bytes() const {
        std::string out(JTZ_HEAD_SIZE, '\0');
        jtz_head_encode(&h, big, reinterpret_cast<uint8_t *>(out.data()));
        return out + body;
    }
};

}  // namespace jtz_test
