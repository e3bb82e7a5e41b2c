// A stand-in disk plug-in: the fifteen jt_disk_plug_* entry points over plain files, as an
// outside plug-in would export them. It claims every name whose path (before any '?') holds
// ".jtdisk". Variants, each a library of its own: the whole plug-in; one without
// jt_disk_plug_sync (DISK_PLUG_STUB_NO_SYNC); one without jt_disk_plug_probe
// (DISK_PLUG_STUB_NO_PROBE).
//
// Settings, read at each open:
//   JT_DISK_STUB_FIXED=1    the device has the file's fixed size (else it grows)
//   JT_DISK_STUB_ROOM=N     the "disk" holds N bytes: a write past them fails with ENOSPC
// Entry points named disk_stub_* let tests see what the program asked for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What the program hands to init: the record's own size, then its logging function.
using log_fn = int (*)(uint32_t flags, const char *tag, const char *file, int line,
                       const char *func, const char *fmt, ...);
struct init_record {
    uint64_t size;
    log_fn log;
};

// Open flags of the program, as the plug-in receives them.
constexpr uint32_t kWrOnly = 0x2, kRdWr = 0x4, kCreat = 0x8, kTrunc = 0x20;
constexpr uint32_t kLogDebug = 7;

struct disk {
    int fd;
    int eno;
    int fixed;
    int64_t room;  // -1: no limit
};

log_fn g_log = nullptr;
int g_inits = 0;
int g_syncs = 0;

disk *of(void *h) {
    return static_cast<disk *>(h);
}

std::string file_of(const char *path) {
    std::string p(path);
    const size_t q = p.find('?');
    return q == std::string::npos ? p : p.substr(0, q);
}

}  // namespace

extern "C" {

const char *jt_disk_plug_name() {
    return "stubdisk";
}

const char *jt_disk_plug_version() {
    return "1.0";
}

const char *jt_disk_plug_support_exts() {
    return ".jtdisk";
}

int32_t jt_disk_plug_support_open() {
    return 3;
}

int jt_disk_plug_init(const init_record *rec) {
    ++g_inits;
    if (rec == nullptr || rec->size != sizeof(init_record)) return -1;
    g_log = rec->log;
    if (g_log != nullptr)
        g_log(kLogDebug, "stubdisk", __FILE__, __LINE__, __func__, "stub init size=%llu n=%d\n",
              static_cast<unsigned long long>(rec->size), g_inits);
    return 0;
}

#ifndef DISK_PLUG_STUB_NO_PROBE
int jt_disk_plug_probe(const char *path, uint32_t, void *) {
    return file_of(path).find(".jtdisk") != std::string::npos ? 0 : -1;
}
#endif

void *jt_disk_plug_open(const char *path, uint32_t flags, char *err) {
    int o = (flags & kRdWr) ? O_RDWR : (flags & kWrOnly) ? O_WRONLY : O_RDONLY;
    if (flags & kCreat) o |= O_CREAT;
    if (flags & kTrunc) o |= O_TRUNC;
    const std::string file = file_of(path);
    const int fd = open(file.c_str(), o | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::snprintf(err, 4096, "stubdisk cannot open [%s]: %s", file.c_str(),
                      std::strerror(errno));
        return nullptr;
    }
    auto *d = static_cast<disk *>(std::calloc(1, sizeof(disk)));
    if (d == nullptr) {
        close(fd);
        std::snprintf(err, 4096, "stubdisk: out of memory");
        return nullptr;
    }
    d->fd = fd;
    const char *fixed = std::getenv("JT_DISK_STUB_FIXED");
    d->fixed = fixed != nullptr && std::strcmp(fixed, "1") == 0;
    const char *room = std::getenv("JT_DISK_STUB_ROOM");
    d->room = room != nullptr ? std::strtoll(room, nullptr, 10) : -1;
    if (g_log != nullptr)
        g_log(kLogDebug, "stubdisk", __FILE__, __LINE__, __func__, "open [%s] fixed=%d\n",
              file.c_str(), d->fixed);
    return d;
}

void jt_disk_plug_close(void *h) {
    close(of(h)->fd);
    std::free(h);
}

int jt_disk_plug_last_errno(void *h) {
    return of(h)->eno;
}

int64_t jt_disk_plug_fsize(void *h) {
    struct stat st;
    if (fstat(of(h)->fd, &st) != 0) {
        of(h)->eno = errno;
        return -1;
    }
    return st.st_size;
}

int32_t jt_disk_plug_sector_size(void *) {
    return 512;
}

int jt_disk_plug_is_fixed_size(void *h) {
    return of(h)->fixed;
}

int64_t jt_disk_plug_pread(void *h, void *buf, size_t len, int64_t offset) {
    const ssize_t n = pread(of(h)->fd, buf, len, offset);
    if (n < 0) of(h)->eno = errno;
    return n;
}

int64_t jt_disk_plug_pwrite(void *h, const void *buf, size_t len, int64_t offset) {
    disk *d = of(h);
    if (d->room >= 0 && offset + static_cast<int64_t>(len) > d->room) {
        d->eno = ENOSPC;
        return -1;
    }
    const ssize_t n = pwrite(d->fd, buf, len, offset);
    if (n < 0) d->eno = errno;
    return n;
}

#ifndef DISK_PLUG_STUB_NO_SYNC
int jt_disk_plug_sync(void *h) {
    ++g_syncs;
    if (fsync(of(h)->fd) != 0) {
        of(h)->eno = errno;
        return -1;
    }
    return 0;
}
#endif

// ---- What the tests look at --------------------------------------------------------------

int disk_stub_inits() {
    return g_inits;
}

int disk_stub_syncs() {
    return g_syncs;
}

}  // extern "C"
