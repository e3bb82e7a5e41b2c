// A stand-in for the outside AFF4 library: the six entry points the "aff4" driver binds, over
// plain files (an image's bytes are the file's bytes). Built as "libaff4.dll" in one directory
// per variant: the whole library; one without AFF4_read (AFF4_STUB_NO_READ); one whose answers
// are hostile (AFF4_STUB_HOSTILE), chosen by words in the file name:
//   "negative-size"  the object size is negative
//   "read-fails"     every read fails with EIO
//   "silent-open"    the open fails and leaves errno at 0
//   anything else    a read fills the length asked but claims one byte more
// and whose version text is null. Entry points named aff4_stub_* let tests see what the driver
// asked for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kMaxHandles = 64;
int g_fds[kMaxHandles];
bool g_used[kMaxHandles];
char g_names[kMaxHandles][256];
int g_init_calls = 0;
int g_read_calls = 0;
int64_t g_last_offset = -1;
int32_t g_last_len = -1;

bool valid(int32_t h) {
    return h >= 0 && h < kMaxHandles && g_used[h];
}

[[maybe_unused]] bool named(int32_t h, const char *word) {
    return std::strstr(g_names[h], word) != nullptr;
}

}  // namespace

extern "C" {

const char *AFF4_version() {
#ifdef AFF4_STUB_HOSTILE
    return nullptr;
#else
    return "aff4-stub 1.0";
#endif
}

void AFF4_init() {
    ++g_init_calls;
}

int32_t AFF4_open(const char *path) {
#ifdef AFF4_STUB_HOSTILE
    if (std::strstr(path, "silent-open") != nullptr) {
        errno = 0;
        return -7;
    }
#endif
    int h = 0;
    while (h < kMaxHandles && g_used[h]) ++h;
    if (h == kMaxHandles) {
        errno = EMFILE;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;  // errno from open
    g_fds[h] = fd;
    g_used[h] = true;
    const char *base = std::strrchr(path, '/');
    std::strncpy(g_names[h], base != nullptr ? base + 1 : path, sizeof(g_names[h]) - 1);
    g_names[h][sizeof(g_names[h]) - 1] = '\0';
    return h;
}

void AFF4_close(int32_t h) {
    if (!valid(h)) return;
    close(g_fds[h]);
    g_used[h] = false;
}

int64_t AFF4_object_size(int32_t h) {
    if (!valid(h)) return -1;
#ifdef AFF4_STUB_HOSTILE
    if (named(h, "negative-size")) return -4096;
#endif
    struct stat st;
    return fstat(g_fds[h], &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

#ifndef AFF4_STUB_NO_READ
int32_t AFF4_read(int32_t h, int64_t offset, void *buf, int32_t len) {
    ++g_read_calls;
    g_last_offset = offset;
    g_last_len = len;
    if (!valid(h) || len < 0) {
        errno = EINVAL;
        return -1;
    }
#ifdef AFF4_STUB_HOSTILE
    if (named(h, "read-fails")) {
        errno = EIO;
        return -1;
    }
#endif
    const ssize_t n = pread(g_fds[h], buf, static_cast<size_t>(len), offset);
    if (n < 0) return -1;
#ifdef AFF4_STUB_HOSTILE
    return static_cast<int32_t>(n) + 1;
#else
    return static_cast<int32_t>(n);
#endif
}
#endif

// ---- What the tests look at --------------------------------------------------------------

int aff4_stub_init_calls() {
    return g_init_calls;
}

int aff4_stub_read_calls() {
    return g_read_calls;
}

// The offset and length of the last AFF4_read.
void aff4_stub_last_read(int64_t *offset, int32_t *len) {
    *offset = g_last_offset;
    *len = g_last_len;
}

// Handles open now.
int aff4_stub_open_handles() {
    int n = 0;
    for (bool u : g_used) n += u ? 1 : 0;
    return n;
}

}  // extern "C"
