// Pcap capture files written by the platform: global header, packets, append and size cap.
#include "libpal/mpcap/mpcap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_retry.h"

struct mpcap_hdr {
    mpcap_file_header fh;  // host values
    int byte_order;
};

struct mpcap_dumper {
    mpcap_hdr *hdr;
    int kind;
    FILE *stream;
};

namespace {

#define MPCAP_LOG(level, ...) \
    log2_printf(nullptr, (level), "bsv", __FILE__, __LINE__, __func__, __VA_ARGS__)

// Header words in the file's byte order.
template <class T>
void put(uint8_t *p, T v, bool big) {
    big ? store_be<T>(p, v) : store_le<T>(p, v);
}
uint32_t get32(const uint8_t *p, bool big) {
    return big ? load_be<uint32_t>(p) : load_le<uint32_t>(p);
}

bool is_big(const mpcap_hdr *h) {
    return h->byte_order == MPCAP_BIG_ENDIAN;
}

// The global header as it stands in the file.
void header_bytes(const mpcap_hdr *h, uint8_t out[sizeof(mpcap_file_header)]) {
    const bool big = is_big(h);
    const mpcap_file_header &f = h->fh;
    put<uint32_t>(out + offsetof(mpcap_file_header, magic), f.magic, big);
    put<uint16_t>(out + offsetof(mpcap_file_header, version_major), f.version_major, big);
    put<uint16_t>(out + offsetof(mpcap_file_header, version_minor), f.version_minor, big);
    put<uint32_t>(out + offsetof(mpcap_file_header, thiszone), static_cast<uint32_t>(f.thiszone),
                  big);
    put<uint32_t>(out + offsetof(mpcap_file_header, sigfigs), f.sigfigs, big);
    put<uint32_t>(out + offsetof(mpcap_file_header, snaplen), f.snaplen, big);
    put<uint32_t>(out + offsetof(mpcap_file_header, linktype), f.linktype, big);
}

bool write_header(FILE *stream, const mpcap_hdr *h) {
    uint8_t bytes[sizeof(mpcap_file_header)];
    header_bytes(h, bytes);
    return fwrite(bytes, 1, sizeof(bytes), stream) == sizeof(bytes);
}

// An existing capture may be continued only when magic, version and link type are those this
// writer would have written: the snapshot length, zone and accuracy fields do not change how
// packets are read.
bool header_matches(const mpcap_hdr *h, const uint8_t file[sizeof(mpcap_file_header)]) {
    uint8_t ours[sizeof(mpcap_file_header)];
    header_bytes(h, ours);
    constexpr size_t link = offsetof(mpcap_file_header, linktype);
    return memcmp(ours, file, offsetof(mpcap_file_header, thiszone)) == 0 &&
           memcmp(ours + link, file + link, 4) == 0;
}

using unique_file = c_ptr<FILE, fclose>;

mpcap_dumper *make_dumper(mpcap_hdr *hdr, unique_file stream) {
    auto *d = static_cast<mpcap_dumper *>(os_malloc0(sizeof(mpcap_dumper)));
    if (d == nullptr) return nullptr;
    d->hdr = hdr;
    d->kind = MPCAP_KIND_FILE;
    d->stream = stream.release();
    return d;
}

// The position of the end of the stream, or -1 (logged).
int64_t stream_end(FILE *stream) {
    if (fseeko(stream, 0, SEEK_END) == 0) {
        const off_t end = ftello(stream);
        if (end >= 0) return end;
    }
    MPCAP_LOG(LOG2_ERR | LOG2_F_ERRNO, "ftell error: ");
    return -1;
}

// Where the kept packets start: after the first packet that ends at or beyond half, reading
// packet lengths in the file's own byte order. -1 when a packet header or its data would lie
// past the data (logged with the offset), or when no packet reaches half.
int64_t cut_offset(const uint8_t *data, size_t n, int64_t half) {
    constexpr size_t head = sizeof(mpcap_file_header);
    if (n < head) return -1;
    const bool big = get32(data, true) == MPCAP_MAGIC;
    if (!big && get32(data, false) != MPCAP_MAGIC) {
        MPCAP_LOG(LOG2_ERR, "file error offset=%d fsize=%d\n", 0, static_cast<int>(n));
        return -1;
    }
    size_t off = head;
    while (off < n) {
        uint64_t end = n + 1;  // a packet header cut by the end of the data
        if (n - off >= sizeof(mpcap_pkthdr))
            end = off + sizeof(mpcap_pkthdr) +
                  get32(data + off + offsetof(mpcap_pkthdr, caplen), big);
        if (end > n) {
            MPCAP_LOG(LOG2_ERR, "file error offset=%d fsize=%d\n", static_cast<int>(off),
                      static_cast<int>(n));
            return -1;
        }
        if (static_cast<int64_t>(end) >= half) return static_cast<int64_t>(end);
        off = static_cast<size_t>(end);
    }
    return -1;
}

// The end of the last whole packet of a capture of size bytes whose header was checked: a
// packet cut by the end of the file (a full disk, a crash) ends the walk. -1 when the stream
// cannot be read.
int64_t whole_end(FILE *stream, int64_t size, bool big) {
    int64_t off = sizeof(mpcap_file_header);
    while (size - off >= static_cast<int64_t>(sizeof(mpcap_pkthdr))) {
        uint8_t head[sizeof(mpcap_pkthdr)];
        if (fseeko(stream, off, SEEK_SET) != 0 ||
            fread(head, 1, sizeof(head), stream) != sizeof(head))
            return -1;
        const int64_t end = off + static_cast<int64_t>(sizeof(head)) +
                            get32(head + offsetof(mpcap_pkthdr, caplen), big);
        if (end > size) break;
        off = end;
    }
    return off;
}

// Continues the capture open on f (appending): an empty file gets the global header; one that
// holds data only when it is a capture of this writer's kind, and then after its last whole
// packet.
bool continue_capture(FILE *f, const mpcap_hdr *hdr) {
    const int64_t size = stream_end(f);
    if (size < 0) return false;
    if (size == 0) return write_header(f, hdr);
    uint8_t head[sizeof(mpcap_file_header)];
    if (size < static_cast<int64_t>(sizeof(head)) || fseeko(f, 0, SEEK_SET) != 0 ||
        fread(head, 1, sizeof(head), f) != sizeof(head) || !header_matches(hdr, head)) {
        MPCAP_LOG(LOG2_DBG, "the file is no capture of link type %u\n", hdr->fh.linktype);
        return false;
    }
    const int64_t end = whole_end(f, size, is_big(hdr));
    if (end < 0) return false;
    // A packet glued to the torn one would be read as its missing bytes.
    if (end != size && ftruncate(fileno(f), end) != 0) return false;
    // Appending writes at the end whatever the position; the seek only keeps the position that
    // ftello reports honest.
    return fseeko(f, 0, SEEK_END) == 0;
}

}  // namespace

mpcap_hdr *pcap_open_dead(int linktype, int snaplen, int byte_order) {
    auto *h = static_cast<mpcap_hdr *>(os_malloc0(sizeof(mpcap_hdr)));
    if (h == nullptr) return nullptr;
    h->fh.magic = MPCAP_MAGIC;
    h->fh.version_major = MPCAP_VERSION_MAJOR;
    h->fh.version_minor = MPCAP_VERSION_MINOR;
    h->fh.snaplen = static_cast<uint32_t>(snaplen);
    h->fh.linktype = static_cast<uint32_t>(linktype);
    h->byte_order = byte_order == MPCAP_BIG_ENDIAN ? MPCAP_BIG_ENDIAN : MPCAP_LITTLE_ENDIAN;
    return h;
}

void pcap_close(mpcap_hdr *hdr) {
    os_free(hdr);
}

mpcap_dumper *pcap_dump_fdopen(mpcap_hdr *hdr, int fd, bool append) {
    if (hdr == nullptr || fd < 0) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    // Readable too: the size cap reads the packets back.
    unique_file f(fdopen(fd, append ? "ab+" : "wb+"));
    if (!f) {
        close(fd);
        return nullptr;
    }
    if (append ? !continue_capture(f.get(), hdr)
               : ftruncate(fd, 0) != 0 || !write_header(f.get(), hdr)) {
        return nullptr;
    }
    return make_dumper(hdr, std::move(f));
}

mpcap_dumper *pcap_dump_open(mpcap_hdr *hdr, const char *path) {
    if (hdr == nullptr || path == nullptr) return nullptr;
    const int fd = os_retry_eintr([&] { return open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644); });
    return fd < 0 ? nullptr : pcap_dump_fdopen(hdr, fd, false);
}

mpcap_dumper *pcap_dump_open_append(mpcap_hdr *hdr, const char *path) {
    if (hdr == nullptr || path == nullptr) return nullptr;
    const int fd =
        os_retry_eintr([&] { return open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644); });
    return fd < 0 ? nullptr : pcap_dump_fdopen(hdr, fd, true);
}

int pcap_dump_write(mpcap_dumper *d, const mpcap_pkthdr *h, const void *data) {
    if (d == nullptr || d->stream == nullptr || h == nullptr) return -1;
    const bool big = is_big(d->hdr);
    uint8_t head[sizeof(mpcap_pkthdr)];
    put<uint32_t>(head + offsetof(mpcap_pkthdr, ts_sec), h->ts_sec, big);
    put<uint32_t>(head + offsetof(mpcap_pkthdr, ts_usec), h->ts_usec, big);
    put<uint32_t>(head + offsetof(mpcap_pkthdr, caplen), h->caplen, big);
    put<uint32_t>(head + offsetof(mpcap_pkthdr, len), h->len, big);
    if (fwrite(head, 1, sizeof(head), d->stream) != sizeof(head)) return -1;
    if (h->caplen != 0 && fwrite(data, 1, h->caplen, d->stream) != h->caplen) return -1;
    return 0;
}

void pcap_dump_set_fsize(mpcap_dumper *d, int64_t limit) {
    if (d == nullptr || d->stream == nullptr) return;
    const int64_t size = stream_end(d->stream);
    if (size < 0 || size < limit) return;
    c_ptr<uint8_t, os_free> data(static_cast<uint8_t *>(os_malloc(size + 1)));
    if (!data) return;
    if (fseeko(d->stream, 0, SEEK_SET) != 0) return;
    const size_t n = fread(data.get(), 1, static_cast<size_t>(size), d->stream);
    clearerr(d->stream);
    fseeko(d->stream, 0, SEEK_END);
    const int64_t from = cut_offset(data.get(), n, limit / 2);
    if (from < 0) return;
    // Cut in place: the file is never looked up by its name again, so nothing put at that
    // name since (a link, another file) receives the packets.
    FILE *f = d->stream;
    if (fflush(f) != 0 || ftruncate(fileno(f), 0) != 0 || fseeko(f, 0, SEEK_SET) != 0) {
        MPCAP_LOG(LOG2_ERR | LOG2_F_ERRNO, "cutting the capture failed: ");
        clearerr(f);
        fseeko(f, 0, SEEK_END);
        return;
    }
    // Out at once: until then the kept packets exist only in memory.
    fwrite(data.get(), 1, sizeof(mpcap_file_header), f);
    fwrite(data.get() + from, 1, n - static_cast<size_t>(from), f);
    fflush(f);
}

int pcap_dump_flush(mpcap_dumper *d) {
    if (d == nullptr || d->stream == nullptr) return -1;
    return fflush(d->stream) == 0 && !ferror(d->stream) ? 0 : -1;
}

void pcap_dump_close(mpcap_dumper *d) {
    if (d == nullptr) return;
    if (d->stream != nullptr) fclose(d->stream);
    os_free(d);
}

int pcap_dump_kind(const mpcap_dumper *d) {
    return d != nullptr ? d->kind : -1;
}
