// Conversions into platform open flags and system open flags.
#include "libpal/os/os_file_flag.h"

#include <fcntl.h>
#include <strings.h>

#include <cstring>

#include "liblog/liblog.h"

// Splits text in place with strtok_r, so it must be writable; null gives 0. Access words replace
// one another and the last one wins, while the other words add bits. "RW-direct" gives
// OS_FILE_O_RDWR|OS_FILE_O_DIRECT, which is 0x44, and "rw,readonly" gives OS_FILE_O_RDONLY. With
// no access word the result carries no access bit.
uint32_t os_sflag2pf(char *text) {
    uint32_t access = 0;
    uint32_t bits = 0;
    if (text == nullptr) return 0;
    char *save = nullptr;
    for (char *w = strtok_r(text, ",.-", &save); w != nullptr; w = strtok_r(nullptr, ",.-", &save)) {
        if (strcasecmp(w, "rw") == 0) {
            access = OS_FILE_O_RDWR;
        } else if (strcasecmp(w, "readonly") == 0) {
            access = OS_FILE_O_RDONLY;
        } else if (strcasecmp(w, "direct") == 0) {
            bits |= OS_FILE_O_DIRECT;
        } else if (strcasecmp(w, "sync") == 0) {
            bits |= OS_FILE_O_SYNC;
        } else if (strcasecmp(w, "vss") == 0) {
            bits |= OS_FILE_O_VSS;
        } else {
            PL_LOG(LOG2_WARN, "pal", "flags=[%s] not support\n", w);
        }
    }
    return bits | access;
}

uint32_t os_wflag2pf(uint32_t access, uint32_t disposition) {
    // Execute counts as read, so EXECUTE alone yields OS_FILE_O_RDONLY, and no access bit at all
    // yields 0.
    const bool rd = (access & (OS_WFLAG_READ | OS_WFLAG_EXECUTE)) != 0;
    const bool wr = (access & OS_WFLAG_WRITE) != 0;
    uint32_t f = rd && wr ? uint32_t{OS_FILE_O_RDWR}
                 : rd     ? uint32_t{OS_FILE_O_RDONLY}
                 : wr     ? uint32_t{OS_FILE_O_WRONLY}
                          : 0u;
    // CREATE_NEW gets only OS_FILE_O_CREAT, because the platform flags have no exclusive bit.
    // OPEN_EXISTING and unknown dispositions add nothing. READ|WRITE with CREATE_ALWAYS gives
    // 0x4|0x8|0x20 = 0x2C.
    switch (disposition) {
        case OS_WFLAG_CREATE_NEW:
        case OS_WFLAG_OPEN_ALWAYS: f |= OS_FILE_O_CREAT; break;
        case OS_WFLAG_CREATE_ALWAYS: f |= OS_FILE_O_CREAT | OS_FILE_O_TRUNC; break;
        case OS_WFLAG_TRUNCATE_EXISTING: f |= OS_FILE_O_TRUNC; break;
        default: break;
    }
    return f;
}

uint32_t os_oflag2pf(uint32_t flags) {
    // Indexed by the two access-mode bits. Mode 3 has no platform access and maps to 0.
    static constexpr uint32_t k_access[4] = {OS_FILE_O_RDONLY, OS_FILE_O_WRONLY, OS_FILE_O_RDWR, 0};
    // Every result is marked OS_FILE_O_POSIX. EXCL, NOFOLLOW, NONBLOCK, DIRECTORY, CLOEXEC and
    // LARGEFILE have no platform bit and are dropped. RDWR|CREAT (6) gives 0x4|0x80|0x8 = 0x8C.
    uint32_t f = k_access[flags & OS_OFLAG_ACCMODE] | OS_FILE_O_POSIX;
    if (flags & OS_OFLAG_CREAT) f |= OS_FILE_O_CREAT;
    if (flags & OS_OFLAG_APPEND) f |= OS_FILE_O_APPEND;
    if (flags & OS_OFLAG_TRUNC) f |= OS_FILE_O_TRUNC;
    if (flags & OS_OFLAG_DIRECT) f |= OS_FILE_O_DIRECT;
    if (flags & OS_OFLAG_SYNC) f |= OS_FILE_O_SYNC;
    return f;
}

int os_oflag2os(uint32_t flags) {
    struct pair {
        uint32_t from;
        int to;
    };
    static constexpr pair k_map[] = {
        {OS_OFLAG_CREAT, O_CREAT},         {OS_OFLAG_APPEND, O_APPEND},
        {OS_OFLAG_TRUNC, O_TRUNC},         {OS_OFLAG_DIRECT, O_DIRECT},
        {OS_OFLAG_EXCL, O_EXCL},           {OS_OFLAG_NOFOLLOW, O_NOFOLLOW},
        {OS_OFLAG_NONBLOCK, O_NONBLOCK},   {OS_OFLAG_SYNC, O_SYNC},
        {OS_OFLAG_DIRECTORY, O_DIRECTORY}, {OS_OFLAG_CLOEXEC, O_CLOEXEC},
        {OS_OFLAG_LARGEFILE, O_LARGEFILE},
    };
    // Unlike in os_oflag2pf, access mode 3 falls back to O_RDONLY here.
    static constexpr int k_access[4] = {O_RDONLY, O_WRONLY, O_RDWR, O_RDONLY};
    int f = k_access[flags & OS_OFLAG_ACCMODE];
    // Each bit listed in k_map adds its system flag, and unlisted bits are ignored.
    // OS_OFLAG_WRONLY|OS_OFLAG_EXCL|OS_OFLAG_CLOEXEC gives O_WRONLY|O_EXCL|O_CLOEXEC.
    for (const auto &p : k_map) {
        if (flags & p.from) f |= p.to;
    }
    return f;
}
