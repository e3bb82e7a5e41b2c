// Helpers of the harnesses whose parser opens a path: one scratch file per process that each
// input is written to, and a small generator seeded from the input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "liblog/liblog.h"

// The scratch file, made on first use and removed at exit. Hostile inputs log on most calls;
// the output only slows the run down, so the first use also silences the logger.
inline const std::string &fuzz_file_path() {
    // The name is also kept in static storage: exit handlers run after the destructors of
    // the statics made after them, the string among them.
    static char name[] = "/tmp/jt_fuzz_XXXXXX";
    static const std::string path = [] {
        const int fd = mkstemp(name);
        if (fd < 0) abort();
        close(fd);
        std::atexit([] { unlink(name); });
        log2_set_level(nullptr, -1);
        return std::string(name);
    }();
    return path;
}

// Replaces the scratch file's content with the input and returns its path.
inline const std::string &fuzz_file_put(const uint8_t *data, size_t size) {
    const std::string &path = fuzz_file_path();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

// A non-zero seed from the input, so each input draws the same numbers every run.
inline uint64_t fuzz_seed(const uint8_t *data, size_t size) {
    uint64_t seed = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t i = 0; i < size && i < 64; i++) seed = seed * 31 + data[i];
    return seed == 0 ? 1 : seed;
}

// The next number of a xorshift generator.
inline uint64_t fuzz_next(uint64_t &s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}
