// Whole-file reads and writes through the system library's buffered streams.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dir3.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_builder.h"

namespace {

constexpr size_t kChunk = 4096;

using file_ptr = c_ptr<FILE, fclose>;
using builder_ptr = c_ptr<str_builder, str_builder_free>;

// Closes a stream that was written: a failed flush or close means lost data.
int close_written(file_ptr &f) {
    // The stream leaves the owning pointer so that fclose runs exactly once, here, and its result
    // can be checked. The error flag must be read first, because the stream is gone after fclose.
    FILE *raw = f.release();
    bool bad = std::ferror(raw) != 0;
    if (std::fclose(raw) != 0 || bad) return -1;
    return 0;
}

// All bytes of path; NULL when it cannot be read or is empty.
builder_ptr read_all(const char *path, const char *mode, bool stop_at_nul) {
    // Returns null on a null path, a failed open, a failed allocation, a failed append or a read
    // error. An empty file still yields a builder.
    if (!path) return nullptr;
    file_ptr f(std::fopen(path, mode));
    if (!f) return nullptr;
    builder_ptr b(str_builder_new());
    if (!b) return nullptr;
    char buf[kChunk];
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof(buf), f.get());
        size_t keep = n;
        // With stop_at_nul, only the bytes before the first NUL are kept and reading ends. For
        // example, a read of 10 bytes with a NUL at index 4 adds 4 bytes and stops.
        const void *nul = stop_at_nul ? std::memchr(buf, 0, n) : nullptr;
        if (nul) keep = static_cast<size_t>(static_cast<const char *>(nul) - buf);
        if (keep && str_builder_add(b.get(), buf, keep) != 0) return nullptr;
        // A short read means end of file or an error, and ferror below tells them apart. A file of
        // exactly 4096 bytes takes one more fread, which returns 0.
        if (nul || n < sizeof(buf)) break;
    }
    if (std::ferror(f.get())) return nullptr;
    return b;
}

}  // namespace

char *os_cat(const char *path) {
    builder_ptr b = read_all(path, "r", true);
    if (!b) return nullptr;
    return str_builder_detach(b.release());
}

char *os_cat_bin(const char *path, size_t *len) {
    builder_ptr b = read_all(path, "rb", false);
    // An empty file gives null here, although read_all succeeded.
    if (!b || b->length == 0) return nullptr;
    if (len) *len = static_cast<size_t>(b->length);
    return str_builder_detach(b.release());
}

char *os_cat_bin_z(const char *path, size_t *len) {
    builder_ptr b = read_all(path, "rb", false);
    // The terminator is counted in len. A 5-byte file gives *len of 6.
    if (!b || b->length == 0 || str_builder_add_chr(b.get(), '\0') != 0) return nullptr;
    if (len) *len = static_cast<size_t>(b->length);
    return str_builder_detach(b.release());
}

int os_echo_bin(const char *path, const void *data, size_t len) {
    if (!path || !data || len == 0) return -1;
    // The result is ignored, so a missing directory shows up as a failed fopen.
    os_mkdirs_parent(path);
    file_ptr f(std::fopen(path, "wb"));
    if (!f) return -1;
    size_t n = std::fwrite(data, 1, len, f.get());
    // The stream is closed even after a short write. Either failure gives -1.
    int r = close_written(f);
    return n == len && r == 0 ? 0 : -1;
}

int os_echo(const char *path, const char *text) {
    if (!path || !text) return -1;
    os_mkdirs_parent(path);
    file_ptr f(std::fopen(path, "w"));
    if (!f) return -1;
    size_t len = std::strlen(text);
    size_t n = std::fwrite(text, 1, len, f.get());
    int r = close_written(f);
    return n == len && r == 0 ? 0 : -1;
}

int os_copy_file(const char *from, const char *to) {
    if (!from || !to || !*to) return -1;
    char dest[4096];
    size_t tlen = std::strlen(to);
    // A destination ending in a separator is treated as a directory, and from's last component is
    // appended. For example, "a/b.txt" to "out/" becomes "out/b.txt". The earlier !*to check keeps
    // tlen at 1 or more.
    if (to[tlen - 1] == '/' || to[tlen - 1] == '\\') {
        const char *name = from;
        for (const char *p = from; *p; p++)
            if (*p == '/' || *p == '\\') name = p + 1;
        // A result at or above the buffer size means the name was cut short.
        if (std::snprintf(dest, sizeof(dest), "%s%s", to, name) >= static_cast<int>(sizeof(dest))) {
            errno = ENAMETOOLONG;
            return -1;
        }
    } else {
        if (tlen >= sizeof(dest)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(dest, to, tlen + 1);
    }
    os_mkdirs_parent(dest);
    file_ptr in(std::fopen(from, "rb"));
    if (!in) return -1;
    // The destination is opened only after the source opens, so a missing source never creates or
    // truncates it.
    file_ptr out(std::fopen(dest, "wb+"));
    if (!out) return -1;
    char buf[kChunk];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof(buf), in.get());
        if (n && std::fwrite(buf, 1, n, out.get()) != n) {
            ok = false;
            break;
        }
        if (n < sizeof(buf)) break;
    }
    if (std::ferror(in.get())) ok = false;
    // The output is still flushed and closed after a read error, but the result stays -1.
    if (close_written(out) != 0) ok = false;
    return ok ? 0 : -1;
}

void os_fskip_bom(FILE *stream) {
    if (!stream) return;
    unsigned char b[3];
    // Only a complete UTF-8 mark is skipped. Anything else, including fewer than 3 bytes, seeks
    // back to offset 0.
    if (std::fread(b, 1, 3, stream) == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return;
    std::fseek(stream, 0, SEEK_SET);
}

int os_fwrite_bom(FILE *stream) {
    static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
    return stream && std::fwrite(bom, 1, 3, stream) == 3 ? 0 : -1;
}
