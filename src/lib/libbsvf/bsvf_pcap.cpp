// Structured records kept in pcap files, one packet per record.
#include "libbsvf/bsvf_pcap.h"

#include <unistd.h>

#include "libbsv/bsv_value.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/mpcap/mpcap.h"
#include "libpal/os/os_assert.h"

// The writer's state. hdr fixes the link type, snap length and byte order of the file; dumper
// writes packets through hdr; schema reads the time fields out of each record. The block is
// zero-filled by os_malloc0, so members not yet set are null when a failure hands the writer to
// bsvf_pcap_close.
struct bsvf_pcap {
    mpcap_hdr *hdr;
    mpcap_dumper *dumper;
    bsv_value *schema;
};

namespace {

#define BSVF_LOG(level, ...) \
    log2_printf(nullptr, (level), "bsvf", __FILE__, __LINE__, __func__, __VA_ARGS__)

constexpr int k_dlt_user0 = 146;
constexpr int k_max_type = 15;

// The writer over the open file fd (owned from the call on), or over path when fd is -1.
bsvf_pcap *open_writer(const char *path, int fd, int type, bool append) {
    // The type is checked before anything is allocated. A type outside 1 to 15 gives -1 here, and
    // fd is still closed, because the writer owns fd from the call on.
    const int dlt = bsvf_type_2_dlt(type);
    auto *w = dlt < 0 ? nullptr : static_cast<bsvf_pcap *>(os_malloc0(sizeof(bsvf_pcap)));
    if (w == nullptr) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    // The schema supplies the byte order of the global header and, in bsvf_pcap_write, the reader
    // of each record's time fields.
    w->schema = bsv_type_open_value(type);
    if (w->schema == nullptr) {
        BSVF_LOG(LOG2_DBG, "bsv_value_init_form_type failed.\n");
        if (fd >= 0) close(fd);
        bsvf_pcap_close(w);
        return nullptr;
    }
    w->hdr = pcap_open_dead(dlt, BSVF_SNAPLEN, w->schema->endian);
    if (w->hdr == nullptr) {
        BSVF_LOG(LOG2_DBG, "pcap_open_dead failed.\n");
        if (fd >= 0) close(fd);
        bsvf_pcap_close(w);
        return nullptr;
    }
    // A caller's descriptor goes to the fd dumper with the append flag. Otherwise the path is
    // opened for appending or for a new file.
    if (fd >= 0) {
        w->dumper = pcap_dump_fdopen(w->hdr, fd, append);
    } else {
        w->dumper = append ? pcap_dump_open_append(w->hdr, path) : pcap_dump_open(w->hdr, path);
    }
    if (w->dumper == nullptr) {
        BSVF_LOG(LOG2_DBG, "pcap_dump_open failed.\n");
        bsvf_pcap_close(w);
        return nullptr;
    }
    return w;
}

}  // namespace

// Example: type 3 gives 146 + 3 = 149; type 0 or 16 gives -1.
int bsvf_type_2_dlt(int type) {
    if (type < 1 || type > k_max_type) {
        BSVF_LOG(LOG2_ERR, "type=%d error\n", type);
        return -1;
    }
    return k_dlt_user0 + type;
}

bsvf_pcap *bsvf_pcap_create(const char *path, int type) {
    return open_writer(path, -1, type, false);
}

bsvf_pcap *bsvf_pcap_append(const char *path, int type) {
    return open_writer(path, -1, type, true);
}

bsvf_pcap *bsvf_pcap_fdopen(int fd, int type, bool append) {
    if (fd < 0) return nullptr;
    return open_writer(nullptr, fd, type, append);
}

int bsvf_pcap_write(bsvf_pcap *w, const void *record, int len) {
    if (w == nullptr) return -1;
    mpcap_pkthdr h{};
    if (len != 0) {
        // A non-empty record must be longer than its 12 time bytes, so a length from 1 to 12 fails
        // the check and -1 is returned.
        PL_CHK_ASSERT_TXT(len > BSVF_RECORD_TIME_SIZE && record != nullptr, "len > 12", -1);
        const size_t n = static_cast<size_t>(len);
        // Field 0 (64-bit seconds) is cut to 32 bits for the packet header, and field 1 holds the
        // microseconds. Example: len 40 gives caplen = len = 28, with data starting at byte 12.
        h.ts_sec = static_cast<uint32_t>(bsv_value_get_u64(w->schema, record, n, 0));
        h.ts_usec = bsv_value_get_u32(w->schema, record, n, 1);
        h.caplen = h.len = static_cast<uint32_t>(len - BSVF_RECORD_TIME_SIZE);
    }
    const auto *data = static_cast<const uint8_t *>(record);
    // With len 0, the header is still all zero and no data pointer is passed.
    return pcap_dump_write(w->dumper, &h, len != 0 ? data + BSVF_RECORD_TIME_SIZE : nullptr);
}

void bsvf_pcap_set_fsize(bsvf_pcap *w, int64_t limit) {
    if (w != nullptr) pcap_dump_set_fsize(w->dumper, limit);
}

int bsvf_pcap_flush(bsvf_pcap *w) {
    return w != nullptr ? pcap_dump_flush(w->dumper) : -1;
}

void bsvf_pcap_close(bsvf_pcap *w) {
    if (w == nullptr) return;
    if (w->schema != nullptr) bsv_value_exit(w->schema);
    pcap_dump_close(w->dumper);
    pcap_close(w->hdr);
    os_free(w);
}

// Both controls take no action for a file writer and always answer -1.
int bsvf_pcap_ctl_reset(bsvf_pcap *, int) {
    return -1;
}

int bsvf_pcap_ctl_wait(bsvf_pcap *, int) {
    return -1;
}
