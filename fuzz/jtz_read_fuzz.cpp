// Fuzz harness of the JTZ reader: any bytes as an image, opened for reading (walked in
// sequence, packed and unpacked, and read at offsets drawn from the input), then opened for
// appending, which repairs a torn end and replaces an index trailer, appended to and finished
// (the side file folded into a trailer), and read once more.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libjtz/jtz_off.h"
#include "libjtz/libjtz.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"

namespace {

// The image and its side file, in static storage: the exit handler that removes them runs
// after every destructor of the program.
char g_image[] = "/tmp/jtz_read_fuzz_XXXXXX";
char g_side[sizeof(g_image) + 4];

const char *image_path() {
    static const bool made = [] {
        const int fd = mkstemp(g_image);
        if (fd < 0) abort();
        close(fd);
        snprintf(g_side, sizeof(g_side), "%s_off", g_image);
        std::atexit([] {
            unlink(g_image);
            unlink(g_side);
        });
        // Hostile images log on every other call; the output only slows the run down.
        log2_set_level(nullptr, -1);
        return true;
    }();
    return made ? g_image : nullptr;
}

void put_file(const std::string &path, const uint8_t *data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// A small generator seeded from the input, so each input reads the same offsets every run.
uint64_t next(uint64_t &s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

void read_image(const std::string &path, uint64_t seed) {
    pl_error err{};
    jtz_file *f = jtz_open(path.c_str(), OS_FILE_O_RDONLY, &err);
    if (f == nullptr) return;
    const int64_t size = jtz_size(f);
    const int64_t bl = jtz_get_block_len(f);
    std::vector<uint8_t> buf(1 << 16);
    uint32_t zlen;
    // Packed records in sequence; a bad block moves the walk on, so errors are bounded too.
    for (int i = 0; i < 256 && jtz_preadz(f, -1, buf.data(), buf.size(), &zlen) != 0; i++) {
    }
    for (int i = 0; i < 256 && jtz_pread(f, -1, buf.data(), 3000) > 0; i++) {
    }
    for (int i = 0; i < 16 && size > 0 && bl > 0; i++) {
        const int64_t off = static_cast<int64_t>(next(seed) % static_cast<uint64_t>(size + 100));
        jtz_pread(f, off, buf.data(), next(seed) % buf.size());
        jtz_pread_block(f, off - off % bl, buf.data(), buf.size());
    }
    jtz_close(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = image_path();
    put_file(path, data, size);
    unlink(g_side);  // each input is an image of its own
    uint64_t seed = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t i = 0; i < size && i < 64; i++) seed = seed * 31 + data[i];
    if (seed == 0) seed = 1;
    read_image(path, seed);
    pl_error err{};
    jtz_file *f = jtz_open(path.c_str(), OS_FILE_O_WRONLY | OS_FILE_O_APPEND, &err);
    if (f != nullptr) {
        const uint32_t bl = jtz_get_block_len(f);
        if (bl != 0 && bl <= 4096) {
            std::vector<uint8_t> block(bl, 0x5A);
            jtz_pwrite(f, -1, block.data(), block.size());
        }
        jtz_woff_cache_write_to_file(f);
        jtz_close(f);
        read_image(path, seed);
    }
    return 0;
}
