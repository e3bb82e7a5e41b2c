// The "smif" block driver: disk images read through the libyal libraries, new EWF images
// written through libewf with the MD5 and SHA-1 of the medium stored at close.
#include "libblock/bd_smif.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_smif2.h"
#include "libblock/bd_smif_chk.h"
#include "libblock/bd_smif_io.h"
#include "libblock/bd_smif_qcow.h"
#include "libblock/bd_smif_vhd.h"
#include "libblock/bd_smif_vmdk.h"
#include "libjtcli/client.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/os_file_own.h"
#include "libpal/os/os_mem.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr const char *kTag = "bd";
constexpr const char *kNamePatterns =
    "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.l01|*.lx01|*.qcow|*.qcow2|*.qcow3";
constexpr size_t kPathSize = 8192;
constexpr size_t kErrTextSize = 4096;
constexpr size_t kBacktraceSize = 8192;
constexpr size_t kValueSize = 4096;  // a query value handed to the library
constexpr int32_t kDefaultReadTimeout = JT_DEF_READ_TIMEOUT;
constexpr uint32_t kMaxSectorSize = 4096;  // the largest bd_sector_size_valid takes
constexpr uint32_t kVhdFixed = 2;          // the disk types of a VHD the driver reads
constexpr uint32_t kVhdDynamic = 3;
// Pieces written below this size are digested by the writing thread: two wake-ups of the
// digest workers cost more than the digests of a few sectors.
constexpr size_t kDigestPoolMin = 64 * 1024;

// What libewf writes of an image besides its chunks, in bytes: a section's head; the chunk
// table and its copy, each a head and 4 bytes per chunk; the data, digest, hash and done
// sections and the list of acquiry errors (a head and 8 bytes per range), which the close
// writes; a margin for the sizes that vary.
constexpr int64_t kSectionHead = 76;
constexpr int64_t kTableHead = kSectionHead + 28;
constexpr int64_t kChunkChecksum = 4;
constexpr int64_t kClosingSections = 1128 + 156 + 112 + kSectionHead + 600;
constexpr int64_t kRangeBytes = 8;
constexpr int64_t kClosingMargin = 8192;
// The sections before the first chunk: fixed ones, and the header values written three times
// (twice in UTF-16), compressed, which a value that does not compress can make larger.
constexpr int64_t kHeadSections = 8192;
constexpr int64_t kHeadValueFactor = 6;
// Ranges of acquiry errors the room always has beyond those listed: the list reaches the
// image at the end of a copy, when the disk may be full.
constexpr int64_t kRangesAhead = 4096;
// The room is grown by this much beyond the need where the disk has it, so that it is asked
// for once in many writes.
constexpr int64_t kRoomStep = 8 << 20;

// Header values of a new EWF image: the query key and the library's identifier.
struct header_key {
    const char *query;
    const char *ident;
};
constexpr header_key kHeaderKeys[] = {
    {"case_number", "case_number"},
    {"evidence_number", "evidence_number"},
    {"description", "description"},
    {"examiner", "examiner_name"},
    {"ewf_notes", "notes"},
    {"acquiry_os_ver", "acquiry_operating_system"},
    {"acquiry_soft_ver", "acquiry_software_version"},
};

// What the suffix of an EWF name asks to be written. libewf writes the first two; EWF2 and
// logical evidence files it only reads.
struct ewf_kind {
    const char *suffix;   // of the name given, letters in any case
    uint8_t format;       // SMIF_EWF_FORMAT_*; 0 for a kind that is not written
    const char *first;    // the first segment's suffix as the library writes it
    bool sha1;            // the format keeps a SHA-1 beside its MD5
    const char *refused;  // the kind, for the refusal of one that is not written
};
constexpr ewf_kind kEwfKinds[] = {
    {".e01", SMIF_EWF_FORMAT_ENCASE6, ".E01", true, nullptr},
    {".s01", SMIF_EWF_FORMAT_SMART, ".s01", false, nullptr},
    {".ex01", 0, nullptr, false, "EWF2 (Ex01)"},
    {".lx01", 0, nullptr, false, "logical EWF2 (Lx01)"},
    {".l01", 0, nullptr, false, "logical evidence (L01)"},
};

// The kind an EWF path names; null when its suffix is none of them.
const ewf_kind *ewf_kind_of(const char *path) {
    const size_t n = std::strlen(path);
    for (const ewf_kind &k : kEwfKinds) {
        const size_t s = std::strlen(k.suffix);
        if (n >= s && strcasecmp(path + n - s, k.suffix) == 0) return &k;
    }
    return nullptr;
}

// The state of an EWF image being written.
struct smif_writer {
    pl_md5_ctx md5;
    pl_sha1_ctx sha1;
    // Two workers: the digests of a piece run beside the library's write of it and on while
    // the caller reads the next piece, over a copy of their own (grown to the largest piece,
    // kept to the close). Null where the process has one processor.
    thread_pool *pool;
    uint8_t *copy;
    size_t copy_size;
    const uint8_t *chunk;  // the bytes the digest tasks take
    size_t chunk_len;
    int64_t written;     // bytes the library took: the image's running end
    int64_t declared;    // "fsize": the bytes the image takes; 0 unknown (a stream)
    int64_t media_size;  // declared, in whole sectors
    uint32_t sector_size;
    // The library was told media_size before the first byte (a SMART image, which it writes
    // only so): an image stopped short of it cannot be closed as a smaller medium.
    bool size_told;
    bool sha1_kept;  // the format keeps a SHA-1: it is computed
    bool finished;   // BLOCK_FINISH: every expected byte arrived
    bool sync;       // BLOCK_SYNC was asked: the segments go to the disk when the image closes
    bool full;       // the image took its declared size and was handed more: it is whole
    bool failed;     // a write failed: the image and its digests no longer agree
    // Room for the close. libewf cannot close an image whose file takes no more bytes (a
    // full disk, the file size limit): the image's file keeps space allocated past its end
    // for the chunks taken and everything the close writes, and a piece that would leave too
    // little is refused before the library sees it. The image then closes whole.
    os_file *room_file;   // the image's file (the first segment, held by the open)
    int64_t chunk_size;   // bytes per chunk
    int64_t head_bytes;   // the most the sections before the first chunk take
    int64_t room_end;     // the file's end the room is held up to
    int64_t ranges;       // ranges of acquiry errors listed
    int64_t ranges_room;  // ranges the room holds
    int64_t stopped_at;   // a copy that stopped early, or an image filled to its declared size
                          // (full): the bytes it took, else -1
};

// One open image.
struct smif_dev {
    smif_obj *handle;   // the library's handle
    smif_obj *file_io;  // the image's file as the library reads it (bd_smif_io.h), or null
    smif_obj *pool;     // the segments of an EWF or split raw image read, or null
    int32_t debug;
    int32_t read_timeout;  // seconds
    char *username;
    char *password;
    const smif_backend *backend;
    uint32_t flags;
    smif_writer *writer;               // EWF writing only
    const ewf_kind *ewf;               // EWF writing: the kind written
    os_file *lock;                     // EWF writing: the first segment, held for this writer
    char made[kPathSize];              // EWF writing: that segment, made by the open, or ""
    os_fd_name *handover;              // EWF writing: the name libewf writes that segment by
    bool embedded;                     // a sparse VMDK extent that holds its own descriptor
    smif_vhd_geometry vhd_geometry;    // a VHD as its checks found it
    smif_vhd *vhd;                     // a fixed or dynamic VHD's data read by the driver, or null
    smif_qcow_geometry qcow_geometry;  // a qcow image as its checks found it
    os_file *data_file;                // a one-file image as it was checked: every reader reads
                                       // this open file; null for other images
    smif_qcow *qcow;  // a qcow2 image's data read by the driver (the library has no part in
                      // it: its handle stays unopened), or null
    smif_vmdk *vmdk;  // a VMDK's data read by the driver, or null
    smif_vhdx *vhdx;  // a VHDX's data read by the driver (libvhdi's handle stays unopened), or
                      // null
};

smif_dev *dev_of(void *h) {
    return static_cast<smif_dev *>(h);
}

// A library error object, released when it goes out of scope; out() hands the library a
// fresh one for each call (a libyal call appends to an error it is given).
class lib_error {
  public:
    explicit lib_error(const smif_backend *b) : b_(b) {}
    ~lib_error() { reset(); }
    lib_error(const lib_error &) = delete;
    lib_error &operator=(const lib_error &) = delete;
    smif_obj **out() {
        reset();
        return &e_;
    }
    // The library's message after its first ':' ("libewf_glob: invalid ..." names the
    // function first); empty when there is none.
    const char *text(char *buf, size_t size) const {
        buf[0] = '\0';
        if (!e_ || b_->error_sprint(const_cast<smif_obj *>(e_), buf, size) < 0) return buf;
        buf[size - 1] = '\0';
        const char *colon = std::strchr(buf, ':');
        const char *t = colon ? colon + 1 : buf;
        while (*t == ' ' || *t == '\t') ++t;
        return t;
    }
    void log_backtrace(const char *fence) const {
        if (!e_) return;
        char trace[kBacktraceSize];
        trace[0] = '\0';
        b_->error_backtrace_sprint(const_cast<smif_obj *>(e_), trace, sizeof(trace));
        trace[sizeof(trace) - 1] = '\0';
        if (fence) PL_LOG(LOG2_ERR, kTag, "%s\n", fence);
        PL_LOG(LOG2_ERR, kTag, "%s\n", trace);
        if (fence) PL_LOG(LOG2_ERR, kTag, "%s\n", fence);
    }

  private:
    void reset() {
        if (e_) b_->error_free(&e_);
        e_ = nullptr;
    }
    const smif_backend *b_;
    smif_obj *e_ = nullptr;
};

// The device's error: code -1 with the library's text, or the fallback when the library
// left none.
void set_lib_error(bd_dev *dev, const lib_error &e, const char *fallback) {
    char buf[kErrTextSize];
    const char *t = e.text(buf, sizeof(buf));
    ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "%s", *t ? t : fallback);
}

void errno_error(bd_dev *dev, int eno) {
    ERRP_SET(&dev->err, os_verr_get(eno), "%s", os_errno_str(eno));
}

// ---- Writing ---------------------------------------------------------------------------------

int md5_task(void *arg) {
    auto *w = static_cast<smif_writer *>(arg);
    pl_md5_update(&w->md5, w->chunk, w->chunk_len);
    return 0;
}

int sha1_task(void *arg) {
    auto *w = static_cast<smif_writer *>(arg);
    pl_sha1_update(&w->sha1, w->chunk, w->chunk_len);
    return 0;
}

// The copy the digests take a piece from: grown to len once, kept; null when memory runs out.
uint8_t *digest_copy(smif_writer *w, size_t len) {
    if (w->copy_size >= len) return w->copy;
    os_free_align(w->copy);
    w->copy_size = 0;
    w->copy = static_cast<uint8_t *>(os_malloc_align(len, 4096));
    if (w->copy) w->copy_size = len;
    return w->copy;
}

// Waits until the digests have taken every piece handed to them.
void digests_done(smif_writer *w) {
    if (w->pool) thread_pool_wait_idle(w->pool, -1);
}

// Hands len bytes to the library at the running end; both digests take the same bytes on the
// pool meanwhile and go on after the return (a task that cannot be queued runs here). Small
// pieces, and every piece without a pool, are digested here: handing them over costs more
// than the digests. The library's count, or -1.
ssize_t write_and_digest(smif_dev *h, const void *buf, size_t len, lib_error &e) {
    smif_writer *w = h->writer;
    digests_done(w);  // the previous piece's: its copy is taken again here
    if (!w->pool || len < kDigestPoolMin) {
        w->chunk = static_cast<const uint8_t *>(buf);
        w->chunk_len = len;
        md5_task(w);
        if (w->sha1_kept) sha1_task(w);
        return h->backend->write_buffer_at_offset(h->handle, buf, len, w->written, e.out());
    }
    uint8_t *copy = digest_copy(w, len);
    if (copy) std::memcpy(copy, buf, len);
    w->chunk = copy ? copy : static_cast<const uint8_t *>(buf);
    w->chunk_len = len;
    if (thead_ctx_create(w->pool, md5_task, w) != 0) md5_task(w);
    if (w->sha1_kept && thead_ctx_create(w->pool, sha1_task, w) != 0) sha1_task(w);
    const ssize_t n = h->backend->write_buffer_at_offset(h->handle, buf, len, w->written, e.out());
    // Without a copy the digests read the caller's buffer: they end before it is the caller's.
    if (!copy) digests_done(w);
    return n;
}

// The most the image's file can take if piece more bytes are handed to the library and the
// image is then closed: what the file holds (before the first chunk, the sections that come
// with it), the chunks still to come, each whole with its checksum, a new sectors section,
// and what the close writes, with the tables of every chunk and ranges acquiry errors.
int64_t image_end_bound(const smif_writer *w, int64_t file_end, int64_t piece, int64_t ranges) {
    const int64_t sector = w->sector_size;
    const int64_t after = (w->written + piece + sector - 1) / sector * sector;  // padded at close
    const int64_t chunks = (after + w->chunk_size - 1) / w->chunk_size;
    // libewf writes a chunk out once it is complete and keeps the rest.
    const int64_t coming = chunks - w->written / w->chunk_size;
    const int64_t held = file_end > 0 ? file_end : w->head_bytes;
    return held + coming * (w->chunk_size + kChunkChecksum) + kSectionHead +
           2 * (kTableHead + 4 * chunks) + kClosingSections + kRangeBytes * ranges + kClosingMargin;
}

// Holds the room the image needs to take piece more bytes and ranges acquiry errors and still
// close. 0, or -1 with the device's error: the system's reason (a full disk, the file size
// limit), the image unchanged.
int keep_room(bd_dev *dev, smif_writer *w, int64_t piece, int64_t ranges) {
    if (!w->room_file) return 0;
    const int64_t file_end = os_file_size(w->room_file);
    if (file_end < 0) {
        errno_error(dev, errno);
        return -1;
    }
    const int64_t need = image_end_bound(w, file_end, piece, ranges);
    if (need > w->room_end) {
        if (os_file_keep_room(w->room_file, need + kRoomStep) == 0) {
            w->room_end = need + kRoomStep;
        } else if (os_file_keep_room(w->room_file, need) == 0) {
            w->room_end = need;
        } else {
            errno_error(dev, errno);
            return -1;
        }
    }
    w->ranges_room = std::max(w->ranges_room, ranges);
    return 0;
}

// After the library has closed the image: the room it did not fill goes back to the disk.
void give_back_room(smif_writer *w) {
    if (!w || !w->room_file) return;
    const int64_t end = os_file_size(w->room_file);
    if (end >= 0 && os_file_ftruncate(w->room_file, end) != 1)
        PL_LOG(LOG2_WARN | uint32_t{LOG2_F_ERRNO}, kTag,
               "the space kept past the image's end stays allocated: ");
}

// Whole sectors only: libewf keeps whole sectors of a medium and would drop the partial
// last one. Pads it with zeros, which the digests cover like ewfverify reads them.
int64_t pad_last_sector(bd_dev *dev, smif_dev *h) {
    smif_writer *w = h->writer;
    const int64_t rem = w->written % w->sector_size;
    if (rem == 0 || w->failed) return 0;
    static constexpr uint8_t kZeros[kMaxSectorSize] = {};
    const auto pad = static_cast<size_t>(w->sector_size - rem);
    lib_error e(h->backend);
    const ssize_t n = write_and_digest(h, kZeros, pad, e);
    if (n != static_cast<ssize_t>(pad)) {
        w->failed = true;
        e.log_backtrace(nullptr);
        set_lib_error(dev, e, "padding the last sector failed");
        return -1;
    }
    w->written += n;
    dev->size = w->written;
    return 0;
}

// BLOCK_FINISH: the copy has delivered every byte it expected.
int64_t finish_image(bd_dev *dev, smif_dev *h) {
    smif_writer *w = h->writer;
    if (!w) return 0;
    if (w->failed) {
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "a write of the image failed");
        return -1;
    }
    const int64_t got = w->written;
    if (pad_last_sector(dev, h) != 0) return -1;
    // An EWF medium is whole sectors: the image is kept verifiable with the padding in it, and
    // the digests stored in it are of the padded medium, not of the bytes the copy read.
    // Said at the level a run shows by default (the run's own digest of its input differs), as
    // a notice: status=none leaves it out.
    if (w->written != got)
        PL_LOG(LOG2_ERR | LOG2_F_NOTICE, kTag,
               "input=%lld bytes, image=%lld bytes: the last sector is padded with %lld zero "
               "bytes, and the MD5 and SHA1 stored in the image cover the padded media\n",
               static_cast<long long>(got), static_cast<long long>(w->written),
               static_cast<long long>(w->written - got));
    // An image that holds less than it declared fails verification; its digests would
    // describe another medium.
    if (w->media_size != 0 && w->written != w->media_size) {
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE,
                 "fsize=%lld written=%lld: the image is incomplete",
                 static_cast<long long>(w->media_size), static_cast<long long>(w->written));
        return -1;
    }
    w->finished = true;
    return 0;
}

// BLOCK_FILLED_RANGE: the sectors that hold any of the range's bytes, as far as the image
// holds them, go on its list of acquiry errors, where an examiner finds them (ewfinfo). A
// range past what was written (a copy that failed after reading it) has no place in it.
int64_t record_filled(bd_dev *dev, smif_dev *h, const bd_fill_range &r) {
    smif_writer *w = h->writer;
    const auto sector = static_cast<int64_t>(w->sector_size);
    const int64_t first = r.offset / sector;
    const int64_t end =
        std::min((r.offset + r.length - 1) / sector + 1, (w->written + sector - 1) / sector);
    if (end <= first) return 0;
    if (w->ranges >= w->ranges_room && keep_room(dev, w, 0, w->ranges + kRangesAhead) != 0)
        return -1;
    lib_error e(h->backend);
    if (h->backend->append_acquiry_error(h->handle, static_cast<uint64_t>(first),
                                         static_cast<uint64_t>(end - first), e.out()) != 1) {
        set_lib_error(dev, e, "recording the filled sectors failed");
        return -1;
    }
    ++w->ranges;
    return 0;
}

// Stores one digest as a hash value of the image; false (logged) when the library refuses.
bool store_digest(smif_dev *h, const char *ident, const uint8_t *digest, size_t n) {
    char hex[2 * PL_SHA1_DIGEST_SIZE + 1];
    str_bin_to_hex(digest, n, hex, sizeof(hex));
    lib_error e(h->backend);
    if (h->backend->set_utf8_hash_value(h->handle, reinterpret_cast<const uint8_t *>(ident),
                                        std::strlen(ident), reinterpret_cast<const uint8_t *>(hex),
                                        std::strlen(hex), e.out()) == 1)
        return true;
    char buf[kErrTextSize];
    PL_LOG(LOG2_ERR, kTag, "%s\n", e.text(buf, sizeof(buf)));
    return false;
}

// The digests of every byte the image took, stored in it. 0, or -1 when one was refused.
int store_digests(smif_dev *h) {
    smif_writer *w = h->writer;
    uint8_t md5[PL_MD5_DIGEST_SIZE];
    uint8_t sha1[PL_SHA1_DIGEST_SIZE];
    pl_md5_final(&w->md5, md5);
    pl_sha1_final(&w->sha1, sha1);
    const bool ok = store_digest(h, "MD5", md5, sizeof(md5));
    if (!w->sha1_kept) return ok ? 0 : -1;
    return store_digest(h, "SHA1", sha1, sizeof(sha1)) && ok ? 0 : -1;
}

// Before the library closes a written image: its digests after a complete copy, or after a
// copy that filled the image to its declared size and had more (the image is whole, of the
// input's first fsize bytes). A copy that stopped early (a stop, a read error that ends the
// run, a failure on the other side) leaves evidence all the same: the image is closed as a
// medium of the bytes it took, with their digests, which the library and its verifier then
// agree on; the run is told so. Where the image's bytes and the digests part (a failed write
// of the image) or the library holds the declared size, the image keeps what it got without
// digests. 0, or -1 when a digest was refused.
int close_writer(smif_dev *h) {
    smif_writer *w = h->writer;
    digests_done(w);
    if (w->finished) return store_digests(h);
    const int64_t got = w->written;
    bd_dev scratch{};
    if (!w->failed && pad_last_sector(&scratch, h) != 0) {
        PL_LOG(LOG2_ERR, kTag, "%s\n", scratch.err.message);
        return 0;
    }
    if (w->full && !w->failed) {
        w->stopped_at = got;
        return store_digests(h);
    }
    // Said at the level a run shows by default: such an image is no evidence of what the copy
    // acquired, and nothing else in the run says so.
    if (w->failed) {
        PL_LOG(LOG2_ERR, kTag,
               "written=%lld: a write of the image failed; the image is incomplete, holds no "
               "MD5 or SHA1 and may not be readable\n",
               static_cast<long long>(got));
        return 0;
    }
    // libewf writes a SMART image only towards the size declared before its first byte and
    // will not change that size afterwards; the format keeps no list of unread sectors, so
    // zeros up to that size would pass for the medium's data.
    if (w->size_told) {
        PL_LOG(LOG2_ERR, kTag,
               "written=%lld of fsize=%lld: the copy did not finish; a SMART (.s01) image "
               "cannot be closed as a smaller medium than declared, so it is incomplete, holds "
               "no MD5 and fails verification (an .E01 output keeps what a stopped copy "
               "acquired)\n",
               static_cast<long long>(got), static_cast<long long>(w->media_size));
        return 0;
    }
    w->stopped_at = got;
    return store_digests(h);
}

// After the library's close of an image whose copy stopped early: what the image now is, said
// at the level a run shows (the run's own report cannot tell).
void tell_stopped_image(const smif_writer *w, bool closed) {
    if (w->stopped_at < 0) return;
    const auto got = static_cast<long long>(w->stopped_at);
    if (w->full) {
        PL_LOG(LOG2_ERR, kTag,
               "fsize=%lld: the image is full at its declared size and holds the input's first "
               "%lld bytes%s%s\n",
               static_cast<long long>(w->declared), got,
               !closed             ? ", but could not be closed: it is unreadable"
               : w->written != got ? " (the last sector padded with zeros)"
                                   : "",
               !closed        ? ""
               : w->sha1_kept ? ", with their MD5 and SHA1"
                              : ", with their MD5");
        return;
    }
    if (!closed) {
        PL_LOG(LOG2_ERR, kTag,
               "written=%lld: the copy did not finish, and the image could not be closed: it is "
               "incomplete and unreadable\n",
               got);
        return;
    }
    PL_LOG(LOG2_ERR, kTag,
           "written=%lld: the copy did not finish; the image is closed as a medium of the %lld "
           "bytes it holds%s, its %s of those bytes\n",
           got, static_cast<long long>(w->written),
           w->written != w->stopped_at ? " (the last sector padded with zeros)" : "",
           w->sha1_kept ? "MD5 and SHA1" : "MD5");
}

// After the library has closed an image whose writes were to be synchronised (conv=fsync): the
// library keeps chunks until it closes the image, so the close is the image's sync, and every
// segment file it wrote goes to the disk. 0, or -1 (logged).
int sync_segments(const smif_backend *b, const char *first) {
    char **names = nullptr;
    int count = 0;
    if (b->glob_ewf(first, std::strlen(first), SMIF_EWF_FORMAT_ANY, &names, &count, nullptr) != 1)
        return -1;
    int ret = 0;
    for (int i = 0; i < count; ++i) {
        c_ptr<os_file, os_file_close> f(os_file_open(names[i], OS_FILE_O_RDONLY));
        if (!f || os_file_fsync(f.get()) != 1) {
            PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "sync [%s] error: ", names[i]);
            ret = -1;
        }
    }
    b->glob_free(names, count, nullptr);
    return ret;
}

void free_writer(smif_writer *w) {
    if (!w) return;
    thread_ctx_exit(w->pool);
    os_free_align(w->copy);
    os_free(w);
}

// ---- Opening ---------------------------------------------------------------------------------

void free_dev(smif_dev *h) {
    if (!h) return;
    if (h->handle) h->backend->handle_free(&h->handle, nullptr);
    // The library is done with the files it was given only once its handle is gone.
    smif_io_handle_free(h->backend->bfio, &h->file_io);
    smif_io_pool_free(h->backend->bfio, &h->pool);
    smif_vhd_close(h->vhd);
    smif_qcow_close(h->qcow);
    smif_vmdk_close(h->vmdk);
    smif_vhdx_close(h->vhdx);
    if (h->data_file) os_file_close(h->data_file);
    free_writer(h->writer);
    os_fd_name_free(h->handover);
    if (h->lock) os_file_close(h->lock);
    os_free(h->username);
    os_free(h->password);
    os_free(h);
}
using dev_ptr = c_ptr<smif_dev, free_dev>;

// A failed step of the open: its message at debug level, the library's backtrace at error
// level, the library's text as the device's error.
void open_step_failed(bd_dev *dev, const lib_error &e, const char *step) {
    PL_LOG(LOG2_DBG, kTag, "%s\n", step);
    e.log_backtrace("--------------------------------------------");
    set_lib_error(dev, e, step);
}

// The first segment libewf writes for an EWF name of kind k: the name without its suffix,
// then the suffix the library gives the first segment of that kind.
int first_segment_name(const char *path, const ewf_kind *k, char *out, size_t size) {
    if (str_safecopy(out, size, path) != 0) return -1;
    path_del_ext(out);
    return str_safecat(out, size, k->first) == 0 ? 0 : -1;
}

// The first segment of the image of kind k that path names, opened for its writer's lock
// where it stands: never through a link, never waiting on a FIFO. Null when none can be.
os_file *open_first_segment(const char *first) {
    return os_file_open_posix(
        first, OS_OFLAG_RDWR | OS_OFLAG_NOFOLLOW | OS_OFLAG_NONBLOCK | OS_OFLAG_CLOEXEC, 0);
}

// Whether another writer holds the image of kind k that path names (its first segment),
// with the device's error then set. Nothing is made or changed.
bool held_elsewhere(bd_dev *dev, const char *path, const ewf_kind *k) {
    char first[kPathSize];
    if (first_segment_name(path, k, first, sizeof(first)) != 0) return false;
    c_ptr<os_file, os_file_close> f(open_first_segment(first));
    return f && os_file_lock_writer(f.get(), first, &dev->err) != 0;
}

// Whether name itself (not a link in its place) is the file that keep holds open.
bool is_held(const char *name, os_file *keep) {
    struct os_stat a {};
    struct os_stat b {};
    return keep && os_file_get_stat(keep, &a) == 1 && os_lstat(name, &b) == 0 &&
           a.dev == b.dev && a.ino == b.ino;
}

// The names a new image replaces: the name given, its first segment, and the segments of the
// sets libewf finds from both (a stale segment beside a new one would join it when the image
// is read). Another kind's set of the same base name is another image.
std::vector<std::string> replaced_names(const smif_backend *b, const char *path,
                                        const char *first) {
    std::vector<std::string> out = {path, first};
    for (const char *name : {path, first}) {
        char **names = nullptr;
        int count = 0;
        lib_error e(b);
        if (b->glob_ewf(name, std::strlen(name), SMIF_EWF_FORMAT_ANY, &names, &count, e.out()) != 1)
            continue;
        for (int i = 0; i < count; ++i) out.emplace_back(names[i]);
        b->glob_free(names, count, nullptr);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Each name the image replaces that stands must be a file of the caller's own: a link, another
// user's file or anything but a regular file (in a directory where others create files) is
// not the caller's to remove or to write the image into. Checked before anything changes. 0,
// or -1 with the device's error naming it.
int check_replaced(bd_dev *dev, const std::vector<std::string> &names, const char *path) {
    for (const std::string &name : names) {
        struct os_stat st {};
        if (os_lstat(name.c_str(), &st) != 0) continue;
        char why[OS_OWN_WHY_SIZE];
        if (os_own_file_reason(st, OS_OWN_REPLACE, why, sizeof(why))[0] == '\0') continue;
        ERRP_SET(&dev->err, VERR_ACCESS_DENIED,
                 "[%s] refused: %s; the image [%s] would replace it, and is not written",
                 name.c_str(), why, path);
        return -1;
    }
    return 0;
}

// The first segment an open of h made goes with an open that fails, as long as its name is
// still that file.
void drop_made(smif_dev *h) {
    if (h->made[0] != '\0' && is_held(h->made, h->lock)) os_unlink(h->made);
    h->made[0] = '\0';
}

// What a new EWF image takes from its name's query, checked before anything on disk changes:
// a bad operand loses no old image.
struct write_opts {
    int level;      // "pack_level": deflate 0 none (default), 1 fast, 2 best
    int64_t fsize;  // "fsize": the bytes the image will hold; 0 unknown (a stream)
};

// 0, or -1 with the device's error.
int write_opts_of(bd_dev *dev, const char *name, write_opts *o) {
    char value[64];
    url_get_query_str(name, "pack_level", "0", value, sizeof(value));
    if (value[0] < '0' || value[0] > '2' || value[1] != '\0') {
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "url param %s=%s invalid", "pack_level", value);
        return -1;
    }
    o->level = value[0] - '0';
    // Room to round it up to whole sectors.
    const uint64_t fsize = url_get_query_size(name, "fsize", 0);
    if (fsize > static_cast<uint64_t>(INT64_MAX) - kMaxSectorSize) {
        url_get_query_str(name, "fsize", "", value, sizeof(value));
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "url param %s=%s invalid", "fsize", value);
        return -1;
    }
    o->fsize = static_cast<int64_t>(fsize);
    return 0;
}

// Settings of a new EWF image, before its first byte. 0, or -1 with the device's error.
int setup_writer(bd_dev *dev, smif_dev *h, const char *name, const write_opts &opts) {
    const smif_backend *b = h->backend;
    lib_error e(b);
    auto *w = static_cast<smif_writer *>(os_malloc0(sizeof(smif_writer)));
    if (!w) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    h->writer = w;
    w->stopped_at = -1;
    pl_md5_init(&w->md5);
    pl_sha1_init(&w->sha1);
    // On one processor the digests cannot run beside the library: they run in turn.
    if (os_get_cpu_usable() > 1) {
        thread_pool_param param{.workers = 2, .name = "smif_hash", .attr = nullptr};
        w->pool = thread_pool_init(&param);
        if (!w->pool) {
            ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
            return -1;
        }
    }
    // The query's "sector_size" (the input's); without one, or with one no device has, the
    // sectors are 512 bytes, as the layer then reports them.
    if (!bd_sector_size_valid(dev->sector_size)) dev->sector_size = 512;
    w->sector_size = static_cast<uint32_t>(dev->sector_size);
    w->sha1_kept = h->ewf->sha1;
    // The format first: it sets the defaults that the calls below change.
    if (b->set_format && b->set_format(h->handle, h->ewf->format, e.out()) != 1) {
        open_step_failed(dev, e, "set_format failed");
        return -1;
    }
    if (b->set_bytes_per_sector(h->handle, w->sector_size, e.out()) != 1) {
        open_step_failed(dev, e, "set_bytes_per_sector failed");
        return -1;
    }
    if (b->set_maximum_segment_size(h->handle, 0, e.out()) != 1) {
        open_step_failed(dev, e, "ewf_set_maximum_segment_size failed");
        return -1;
    }
    if (b->set_compression_method &&
        b->set_compression_method(h->handle, SMIF_EWF_DEFLATE, e.out()) != 1) {
        open_step_failed(dev, e, "set_compression_method failed");
        return -1;
    }
    if (b->set_compression_values(h->handle, static_cast<int8_t>(opts.level), SMIF_EWF_EMPTY_BLOCK,
                                  e.out()) != 1) {
        open_step_failed(dev, e, "set_compression_values failed");
        return -1;
    }
    uint32_t chunk = 0;
    if (!b->get_chunk_size || b->get_chunk_size(h->handle, &chunk, e.out()) != 1 || chunk == 0) {
        open_step_failed(dev, e, "get_chunk_size failed");
        return -1;
    }
    w->chunk_size = chunk;
    w->head_bytes = kHeadSections;
    w->room_file = h->lock;
    for (const header_key &k : kHeaderKeys) {
        char value[kValueSize];
        url_get_query_str(name, k.query, "", value, sizeof(value));
        if (value[0] == '\0') continue;
        w->head_bytes += kHeadValueFactor * static_cast<int64_t>(std::strlen(value));
        // A value the library refuses leaves the header without it; the image is still good.
        b->set_utf8_header_value(h->handle, reinterpret_cast<const uint8_t *>(k.ident),
                                 std::strlen(k.ident), reinterpret_cast<const uint8_t *>(value),
                                 std::strlen(value), e.out());
    }
    // The medium's size is declared before the first byte, so an image cut short fails
    // verification instead of passing as a shorter medium.
    const int64_t fsize = opts.fsize;
    PL_LOG(LOG2_VERB, kTag, "fsize=%lld ###\n", static_cast<long long>(fsize));
    // An E01 image is written as a stream all the same: the library then records the size it
    // took at the close, so a copy stopped early leaves an image of what it acquired. The
    // driver holds it to the declared size itself.
    if (fsize > 0) {
        const int64_t sectors = (fsize - 1) / w->sector_size + 1;
        w->declared = fsize;
        w->media_size = sectors * w->sector_size;
        w->size_told = h->ewf->format == SMIF_EWF_FORMAT_SMART;
        if (w->size_told &&
            b->set_media_size(h->handle, static_cast<uint64_t>(w->media_size), e.out()) != 1) {
            open_step_failed(dev, e, "set_media_size failed");
            return -1;
        }
    }
    return 0;
}

// The driver's own reader of a qcow image's clusters over the checked file: the medium as
// the header declares it. 0, or -1 with the device's error.
int open_qcow_reader(bd_dev *dev, smif_dev *h, const char *path, int64_t size) {
    const smif_map_file file{smif_os_file_read, h->data_file, size, path, true};
    if (smif_qcow_open(file, h->qcow_geometry, &h->qcow, &dev->err) != 0) return -1;
    dev->size = static_cast<int64_t>(h->qcow_geometry.media);
    return 0;
}

// The file of a VMDK extent that its descriptor names, relative to the descriptor's own
// directory. A descriptor from elsewhere can name any file or device of the host: one whose
// file lies outside that directory (where its name leads, through any link on the way) is said
// before any of its bytes are read. An extent joins the image only as the descriptor's own
// file would: not a link, a regular file or a block device (a FIFO would hold the open up),
// of the descriptor's owner.
struct extent_place {
    const char *descriptor;  // its path
    char dir[kPathSize];     // its directory
    uint32_t owner;          // the descriptor file's owner
};

int resolve_extent(void *ctx, const std::string &name, std::string *path, os_file **file,
                   struct os_stat *judged, pl_error *err) {
    const auto *place = static_cast<const extent_place *>(ctx);
    *file = nullptr;
    char joined[kPathSize];
    if (name.empty() || name.size() >= kPathSize)
        joined[0] = '\0';
    else if (path_is_absolute(name.c_str()) || place->dir[0] == '\0')
        str_safecopy(joined, sizeof(joined), name.c_str());
    else
        path_join(joined, sizeof(joined), place->dir, name.c_str());
    char shown[4 * kPathSize];
    char why[OS_OWN_WHY_SIZE] = "";
    if (joined[0] != '\0')
        os_set_member_reason(joined, place->owner, judged, why, sizeof(why));
    if (joined[0] == '\0' || (why[0] != '\0' && os_lstat(joined, judged) != 0)) {
        ERRP_SET(
            err, VERR_FILE_NOT_FOUND, "VMDK extent file %s (named by %s): not found",
            smif_printable_name(joined[0] ? std::string_view(joined) : name, shown, sizeof(shown)),
            place->descriptor);
        return -1;
    }
    if (why[0] != '\0') {
        ERRP_SET(err, VERR_ACCESS_DENIED, "VMDK extent %s (named by %s) is not read: %s",
                 smif_printable_name(joined, shown, sizeof(shown)), place->descriptor, why);
        return -1;
    }
    char real[kPathSize];
    char real_dir[kPathSize];
    if (os_realpath_s(joined, real, sizeof(real))[0] == '\0' ||
        os_realpath_s(place->dir[0] ? place->dir : ".", real_dir, sizeof(real_dir))[0] == '\0' ||
        !path_is_inside(real, real_dir)) {
        char at[4 * kPathSize];
        PL_LOG(LOG2_ERR, kTag,
               "VMDK extent %s (named by %s) lies outside the descriptor's folder: that file "
               "is read as part of the image ([%s])\n",
               smif_printable_name(name, shown, sizeof(shown)), place->descriptor,
               smif_printable_name(real[0] ? real : joined, at, sizeof(at)));
    }
    *path = joined;
    return 0;
}

// A VMDK read by the driver alone, from its descriptor: the file given, or the descriptor a
// sparse extent holds (read through the open file that was checked). 0, or -1 with the
// device's error.
int open_vmdk_reader(bd_dev *dev, smif_dev *h, const char *path) {
    struct os_stat st {};
    if (os_file_get_stat(h->data_file, &st) != 1) {
        errno_error(dev, errno);
        return -1;
    }
    extent_place place{path, {}, st.uid};
    str_safecopy(place.dir, sizeof(place.dir), path);
    path_get_dir(place.dir);
    int64_t media = 0;
    if (smif_vmdk_open(h->data_file, path, h->embedded, resolve_extent, &place, &h->vmdk, &media,
                       &dev->err) != 0)
        return -1;
    dev->size = media;
    return 0;
}

// The driver's own reader of a VHDX over the checked file. A differencing image is refused:
// its blocks may lie in its parent. 0, or -1 with the device's error.
int open_vhdx_reader(bd_dev *dev, smif_dev *h, const smif_vhdx_geometry &g) {
    if (g.has_parent) {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED,
                 "VHDX image holding changes to a parent image (%s), which is not read: not "
                 "supported",
                 g.parent[0] != '\0' ? g.parent : "no parent named");
        return -1;
    }
    if (smif_vhdx_open(smif_os_file_read, h->data_file, g, &h->vhdx, &dev->err) != 0) return -1;
    dev->size = static_cast<int64_t>(g.media);
    dev->sector_size = static_cast<int32_t>(g.sector_size);
    return 0;
}

// Opens an image of one file (VMDK, VHD, VHDX, qcow) once its own structures pass the checks.
// The file is opened once: the checks, the library (through a file I/O handle of the driver)
// and the driver's readers all read that open file, so what was checked is what is read. A
// qcow image, a VMDK and a VHDX are read by the driver alone.
int open_checked_file(bd_dev *dev, smif_dev *h, const char *path) {
    const smif_backend *b = h->backend;
    h->data_file = os_file_open(path, OS_FILE_O_RDONLY);
    const int64_t size = h->data_file ? os_file_size(h->data_file) : -1;
    if (size < 0) {
        errno_error(dev, errno);
        return -1;
    }
    smif_image_info info{};
    if (smif_check_image(smif_os_file_read, h->data_file, size, &info, &dev->err) != 0) {
        PL_LOG(LOG2_DBG, kTag, "image checks failed\n");
        return -1;
    }
    const smif_layout layout = info.layout;
    h->embedded = layout == SMIF_LAYOUT_VMDK_SPARSE;
    if (layout == SMIF_LAYOUT_VHD) h->vhd_geometry = info.vhd;
    if (layout == SMIF_LAYOUT_QCOW) h->qcow_geometry = info.qcow;
    if (layout == SMIF_LAYOUT_QCOW) return open_qcow_reader(dev, h, path, size);
    if (layout == SMIF_LAYOUT_VHDX) return open_vhdx_reader(dev, h, info.vhdx);
    if (b->kind == SMIF_KIND_VMDK) return open_vmdk_reader(dev, h, path);
    lib_error e(b);
    if (!b->open_file_io_handle) {
        os_file_watch_name(path);
        if (b->open(h->handle, path, SMIF_ACCESS_READ, e.out()) != 1) {
            open_step_failed(dev, e, "handle_open failed");
            return -1;
        }
        return 0;
    }
    const uint32_t io_flags = layout == SMIF_LAYOUT_QCOW ? uint32_t{SMIF_IO_ZEROS_PAST_END} : 0;
    if (smif_io_handle_new(b->bfio, path, h->data_file, io_flags, &h->file_io) != 0) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    if (b->open_file_io_handle(h->handle, h->file_io, SMIF_ACCESS_READ, e.out()) != 1) {
        open_step_failed(dev, e, "handle_open failed");
        return -1;
    }
    char parent[kPathSize];
    const int child =
        b->needs_parent ? b->needs_parent(h->handle, parent, sizeof(parent), e.out()) : 0;
    if (child < 0) {
        open_step_failed(dev, e, "reading the parent's identifier failed");
        return -1;
    }
    if (child == 1) {
        char shown[4 * kPathSize];
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED,
                 "VHD image holding changes to a parent image (%s), which is not read: not "
                 "supported",
                 smif_printable_name(parent, shown, sizeof(shown)));
        return -1;
    }
    return 0;
}

// Opens the segments of an EWF or split raw image (names, from the library's glob of path).
// They are read as the set its first file makes, which is the name the user gave (a link of
// his own there is followed): each other one joins only when it is not a link, is a regular
// file or a block device (a FIFO would hold the open up) and belongs to the first one's owner,
// so that no one else's file in a shared directory is read as part of the image. Each is
// judged here, and the library reads it through a handle that opens that very file, whatever
// takes its name later. 0, or -1 with the device's error (naming a segment that does not join).
int open_segment_set(bd_dev *dev, smif_dev *h, const char *path, char *const *names, int count) {
    const smif_backend *b = h->backend;
    const bool ewf = b->kind == SMIF_KIND_EWF;
    const char *kind = ewf ? "EWF" : "split raw";
    std::vector<struct os_stat> judged(static_cast<size_t>(count));
    const bool given = count > 0 && std::strcmp(names[0], path) == 0;
    for (int i = 0; i < count; ++i) {
        char why[OS_OWN_WHY_SIZE] = "";
        if (i > 0) {
            os_set_member_reason(names[i], judged[0].uid, &judged[i], why, sizeof(why));
        } else if ((given ? os_stat(names[0], &judged[0]) : os_lstat(names[0], &judged[0])) != 0) {
            snprintf(why, sizeof(why), "%s", os_errno_str(errno));
        } else if (!S_ISREG(judged[0].mode) && !S_ISBLK(judged[0].mode)) {
            snprintf(why, sizeof(why), "it is neither a regular file nor a block device");
        }
        if (why[0] == '\0') continue;
        char shown[4 * kPathSize];
        if (i == 0)
            ERRP_SET(&dev->err, VERR_ACCESS_DENIED, "%s segment %s is not read: %s", kind,
                     smif_printable_name(names[0], shown, sizeof(shown)), why);
        else
            ERRP_SET(&dev->err, VERR_ACCESS_DENIED,
                     "%s segment %s does not join the set: %s; the image is not read", kind,
                     smif_printable_name(names[i], shown, sizeof(shown)), why);
        return -1;
    }
    if (!ewf && smif_check_split_set(names, count, &dev->err) != 0) return -1;
    // The pool opens the set's files itself.
    for (int i = 0; i < count; ++i) os_file_watch_name(names[i]);
    // libewf keeps every segment open, as its own open by name does: the copy of libbfio it
    // carries fails to read through a pool that closes files to keep them few.
    if (smif_io_pool_new(b->bfio, !ewf, &h->pool) != 0) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (smif_io_pool_append(b->bfio, h->pool, names[i], nullptr, &judged[i],
                                i == 0 && given) != 0) {
            ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
            return -1;
        }
    }
    lib_error e(b);
    if (b->open_file_io_pool(h->handle, h->pool, SMIF_ACCESS_READ, e.out()) != 1) {
        open_step_failed(dev, e, "handle_glob_open failed");
        // libewf keeps what it read of a failed pool open (its segment table) until a close.
        b->close(h->handle, nullptr);
        return -1;
    }
    return 0;
}

// Opens the library handle: the segment set of an EWF or split raw name, else the one file.
int open_library(bd_dev *dev, smif_dev *h, const char *path, bool write) {
    const smif_backend *b = h->backend;
    lib_error e(b);
    if (b->kind == SMIF_KIND_EWF && write) {
        char first[kPathSize];
        if (first_segment_name(path, h->ewf, first, sizeof(first)) != 0) {
            ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "path too long");
            return -1;
        }
        const std::vector<std::string> old = replaced_names(b, path, first);
        if (check_replaced(dev, old, path) != 0) return -1;
        // The old first segment is held for this writer before anything of the old image goes:
        // a second writer of the same image is refused with the image as it stood.
        c_ptr<os_file, os_file_close> held(open_first_segment(first));
        if (held && os_file_lock_writer(held.get(), first, &dev->err) != 0) return -1;
        // A new image replaces the old one of its name, segments and all.
        for (const std::string &name : old) {
            if (os_unlink(name.c_str()) != 0 && errno != ENOENT) {
                const int eno = errno;
                PL_LOG(LOG2_ERR, kTag, "remove [%s] failed\n", name.c_str());
                errno_error(dev, eno);
                return -1;
            }
        }
        // The new first segment is made where nothing stands, and held for this writer.
        c_ptr<os_file, os_file_close> lock(
            os_file_create_new(first, OS_OFLAG_RDWR, 0644, &dev->err));
        if (!lock || os_file_lock_writer(lock.get(), first, &dev->err) != 0) return -1;
        h->lock = lock.release();
        str_safecopy(h->made, sizeof(h->made), first);
        // libewf opens its segments by name, the first one at its first write: it is handed a
        // name that leads to the file made here and nowhere else, whatever takes its place in
        // the directory meanwhile. It adds the segment suffixes itself.
        char base[kPathSize];
        str_safecopy(base, sizeof(base), path_get_name(first));
        path_del_ext(base);
        h->handover = os_fd_name_new(h->lock, path_get_name(first), &dev->err);
        if (!h->handover) return -1;
        char handed[kPathSize];
        str_sprintf_s(handed, sizeof(handed), "%s/%s", os_fd_name_dir(h->handover), base);
        char *names[] = {handed};
        if (b->open_list(h->handle, names, 1, SMIF_ACCESS_WRITE, e.out()) != 1) {
            open_step_failed(dev, e, "handle_glob_open failed");
            return -1;
        }
        return 0;
    }
    // A missing image is reported as such, not as the library's failure to parse it.
    struct os_stat st;
    if (os_stat(path, &st) != 0) {
        errno_error(dev, errno);
        return -1;
    }
    if (b->open_list) {
        char **names = nullptr;
        int count = 0;
        const bool ewf = b->kind == SMIF_KIND_EWF;
        const int globbed =
            ewf ? b->glob_ewf(path, std::strlen(path), SMIF_EWF_FORMAT_ANY, &names, &count, e.out())
                : b->glob_smraw(path, std::strlen(path), &names, &count, e.out());
        if (globbed != 1) {
            open_step_failed(dev, e, ewf ? "ewf_glob failed" : "smraw_glob failed");
            return -1;
        }
        const int opened = open_segment_set(dev, h, path, names, count);
        b->glob_free(names, count, nullptr);
        return opened;
    }
    return open_checked_file(dev, h, path);
}

// After a read open: the medium's size and sector size. 0, or -1 (handle closed by caller).
int read_geometry(bd_dev *dev, smif_dev *h) {
    if (h->qcow || h->vmdk || h->vhdx) return 0;  // the driver's reader has them
    const smif_backend *b = h->backend;
    lib_error e(b);
    uint64_t size = 0;
    if (b->get_media_size(h->handle, &size, e.out()) != 1) {
        open_step_failed(dev, e, "get_msize failed");
        return -1;
    }
    dev->size = static_cast<int64_t>(size);
    // libewf opens a segment set cut short or damaged in its first sections as a medium of
    // fewer bytes, or none, and reads it without complaint.
    if (b->segment_files_corrupted && b->segment_files_corrupted(h->handle, e.out()) == 1) {
        ERRP_SET(&dev->err, VERR_INVALID_FILE_BODY,
                 "EWF segment files corrupted (sections missing or damaged, media size %llu): "
                 "not read",
                 static_cast<unsigned long long>(size));
        return -1;
    }
    // The library has opened and checked a fixed or dynamic VHD; its data and its size are the
    // driver's.
    const uint32_t vhd_type = h->vhd_geometry.disk_type;
    if (vhd_type == kVhdFixed || vhd_type == kVhdDynamic) {
        if (smif_vhd_open(h->data_file, h->vhd_geometry, &h->vhd, &dev->err) != 0) return -1;
        dev->size = static_cast<int64_t>(h->vhd_geometry.current_size);
    }
    if (b->get_bytes_per_sector) {
        uint32_t bytes = 0;
        if (b->get_bytes_per_sector(h->handle, &bytes, e.out()) != 1) {
            open_step_failed(dev, e, "get_sector_size failed");
            return -1;
        }
        dev->sector_size = static_cast<int32_t>(bytes);
    }
    return 0;
}

// ---- Reading -----------------------------------------------------------------------------------

// libewf gives zeros for a chunk whose data is missing or fails its checksum, and counts the
// read as a success; it keeps the sectors of such chunks in a list. A read that touched one
// fails as a CRC error instead (the copy then counts those bytes as bad). True when it did,
// with the device's error set.
bool bad_chunk_in(bd_dev *dev, smif_dev *h, int64_t offset, ssize_t n) {
    const smif_backend *b = h->backend;
    uint32_t count = 0;
    if (!b->get_number_of_checksum_errors ||
        b->get_number_of_checksum_errors(h->handle, &count, nullptr) != 1 || count == 0)
        return false;
    const auto sector = static_cast<uint64_t>(dev->sector_size > 0 ? dev->sector_size : 512);
    const uint64_t first = static_cast<uint64_t>(offset) / sector;
    const uint64_t last = (static_cast<uint64_t>(offset) + static_cast<uint64_t>(n) - 1) / sector;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t start = 0;
        uint64_t sectors = 0;
        if (b->get_checksum_error(h->handle, i, &start, &sectors, nullptr) != 1) continue;
        if (start <= last && start + sectors > first) {
            ERRP_SET(&dev->err, VERR_IO_CRC, "checksum error in sectors %llu-%llu",
                     static_cast<unsigned long long>(start),
                     static_cast<unsigned long long>(start + sectors - 1));
            return true;
        }
    }
    return false;
}

// libewf fails a read across chunks whose place the image's tables no longer give for sure
// (both chunk tables damaged), even where each of those chunks read alone comes back. The read
// is made again chunk by chunk: a chunk that fails alone as well becomes zeros and goes on the
// list of checksum errors, as a chunk whose data fails its checksum does, so the read fails as
// a CRC error (bad_chunk_in) and the copy fills that chunk and no more. The bytes read, or -1
// with the device's error set.
ssize_t read_by_chunks(bd_dev *dev, smif_dev *h, int64_t offset, uint8_t *buf, size_t len) {
    const smif_backend *b = h->backend;
    lib_error e(b);
    uint32_t chunk = 0;
    if (!b->get_chunk_size || !b->append_checksum_error ||
        b->get_chunk_size(h->handle, &chunk, e.out()) != 1 || chunk == 0) {
        set_lib_error(dev, e, "read failed");
        return -1;
    }
    const auto sector = static_cast<uint64_t>(dev->sector_size > 0 ? dev->sector_size : 512);
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), dev->size - offset));
    size_t done = 0;
    while (done < want) {
        const int64_t at = offset + static_cast<int64_t>(done);
        const size_t piece =
            std::min<size_t>(want - done, chunk - static_cast<uint64_t>(at) % chunk);
        const ssize_t n = b->read_buffer_at_offset(h->handle, buf + done, piece, at, e.out());
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) break;
        const uint64_t start = static_cast<uint64_t>(at) / chunk * chunk;
        const uint64_t end = std::min<uint64_t>(start + chunk, static_cast<uint64_t>(dev->size));
        char text[kErrTextSize];
        PL_LOG(LOG2_WARN, kTag, "chunk at %llu: %s\n", static_cast<unsigned long long>(start),
               e.text(text, sizeof(text)));
        if (b->append_checksum_error(h->handle, start / sector, (end - start + sector - 1) / sector,
                                     e.out()) != 1) {
            set_lib_error(dev, e, "read failed");
            return -1;
        }
        std::memset(buf + done, 0, piece);
        done += piece;
    }
    return static_cast<ssize_t>(done);
}

// BLOCK_GET_FILLED_RANGE of an EWF image read: the index-th of the sector ranges its maker
// could not read (its acquiry errors), in bytes, as far as the medium goes. 1, 0 past the
// last, or -1 with the device's error.
int64_t acquiry_error_of(bd_dev *dev, smif_dev *h, bd_fill_query *q) {
    const smif_backend *b = h->backend;
    lib_error e(b);
    uint32_t count = 0;
    if (b->get_number_of_acquiry_errors(h->handle, &count, e.out()) != 1) {
        set_lib_error(dev, e, "reading the acquiry errors failed");
        return -1;
    }
    if (q->index >= count) return 0;
    uint64_t start = 0;
    uint64_t sectors = 0;
    if (b->get_acquiry_error(h->handle, static_cast<uint32_t>(q->index), &start, &sectors,
                             e.out()) != 1) {
        set_lib_error(dev, e, "reading the acquiry errors failed");
        return -1;
    }
    // An image's list is outside data: a range past the medium, or one whose numbers overflow,
    // holds none of its bytes.
    const auto sector = static_cast<uint64_t>(dev->sector_size > 0 ? dev->sector_size : 512);
    const auto size = static_cast<uint64_t>(dev->size);
    const uint64_t from = start < size / sector ? start * sector : size;
    const uint64_t to = sectors < (size - from) / sector ? from + sectors * sector : size;
    q->range = bd_fill_range{static_cast<int64_t>(from), static_cast<int64_t>(to - from)};
    return 1;
}

// ---- Slots -------------------------------------------------------------------------------------

int bdrv_smif_probe(const char *name, uint32_t, void *) {
    if (!name || url_get_proto_type(name) != URL_PROTO_FILE) return -1;
    char path[kPathSize];
    if (url_get_path(name, path, sizeof(path)) != 0) return -1;
    return pl_glob_imatch_any(path, kNamePatterns) ? 0 : -1;
}

void *bdrv_smif_open(const char *name, bd_open_args *args) {
    PL_CHK_ASSERT(name && args && args->dev, nullptr);
    bd_dev *dev = args->dev;
    const smif_backend_list *backends = libyal_smif_init();
    if (!backends) {
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "libyal init failed\n");
        return nullptr;
    }
    char path[kPathSize];
    if (url_get_path(name, path, sizeof(path)) != 0) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, nullptr);
        return nullptr;
    }
    path_normalize(path);
    const smif_backend *b = smif_find_backend(backends, path);
    if (!b) {
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
        return nullptr;
    }
    const uint32_t flags = args->flags;
    const bool write = (flags & (OS_FILE_O_WRONLY | OS_FILE_O_RDWR)) != 0;
    // What an EWF name writes: the only images written get this far.
    const ewf_kind *k = b->kind == SMIF_KIND_EWF ? ewf_kind_of(path) : nullptr;
    if (b->kind == SMIF_KIND_EWF) {
        if (write && (!k || k->format == 0)) {
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED,
                     "%s images cannot be written: name the output .E01 or .s01",
                     k ? k->refused : "such");
            return nullptr;
        }
        // An image another writer holds is refused as such, before any other refusal would
        // have the copy start over.
        if (write && held_elsewhere(dev, path, k)) return nullptr;
        if (flags & OS_FILE_O_APPEND) {
            ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "This format does not support resume");
            return nullptr;
        }
        if (write && !(flags & OS_FILE_O_CREAT)) {
            ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "Only supports creating and writing files");
            return nullptr;
        }
    } else if ((flags & OS_FILE_O_ACCESS) != OS_FILE_O_RDONLY) {
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return nullptr;
    }
    write_opts opts{};
    if (write && write_opts_of(dev, name, &opts) != 0) return nullptr;
    // libewf writes a SMART image only towards a size it knows from the start (E01 images are
    // written from streams too).
    if (write && opts.fsize == 0 && k->format == SMIF_EWF_FORMAT_SMART) {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED,
                 "a SMART (.s01) image needs its size before its first byte (fsize=); name the "
                 "output .E01 to write a stream");
        return nullptr;
    }
    // Loaded only now: nothing of the library runs for an open refused above.
    if (smif_backend_load(b, &dev->err) != 0) return nullptr;

    dev_ptr h(static_cast<smif_dev *>(os_malloc0(sizeof(smif_dev))));
    if (!h) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    h->backend = b;
    h->flags = flags;
    if (write) h->ewf = k;
    h->read_timeout = url_get_query_int(name, "read-timeout", kDefaultReadTimeout);
    if (h->read_timeout == 0) h->read_timeout = kDefaultReadTimeout;
    h->debug = url_get_query_int(name, "debug", 0);
    h->username = url_get_query_dup(name, "username", nullptr);
    h->password = url_get_query_dup(name, "password", nullptr);

    lib_error e(b);
    if (b->handle_initialize(&h->handle, e.out()) != 1) {
        h->handle = nullptr;
        open_step_failed(dev, e, "handle_init failed");
        return nullptr;
    }
    if (open_library(dev, h.get(), path, write) != 0) {
        drop_made(h.get());
        return nullptr;
    }
    const int ret = write ? setup_writer(dev, h.get(), name, opts) : read_geometry(dev, h.get());
    if (ret != 0) {
        if (!h->qcow && !h->vmdk && !h->vhdx) b->close(h->handle, nullptr);
        // libewf leaves a first segment at close even so; the open made it, the open takes it.
        drop_made(h.get());
        return nullptr;
    }
    return h.release();
}

int bdrv_smif_close(void *handle) {
    smif_dev *h = dev_of(handle);
    if (!h) return 0;
    int ret = h->writer ? close_writer(h) : 0;
    lib_error e(h->backend);
    const bool closed = h->qcow || h->vmdk || h->vhdx || h->backend->close(h->handle, e.out()) == 0;
    if (!closed) {
        char buf[kErrTextSize];
        PL_LOG(LOG2_ERR, kTag, "%s\n", e.text(buf, sizeof(buf)));
        ret = -1;
    }
    if (h->writer) {
        tell_stopped_image(h->writer, closed);
        give_back_room(h->writer);
        char first[kPathSize];
        if (closed && h->writer->sync &&
            (os_file_get_path(h->lock) == nullptr ||
             str_safecopy(first, sizeof(first), os_file_get_path(h->lock)) != 0 ||
             sync_segments(h->backend, first) != 0))
            ret = -1;
    }
    free_dev(h);
    return ret;
}

int64_t bdrv_smif_read(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len) {
    smif_dev *h = dev_of(handle);
    if (offset < 0) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld invalid",
                 static_cast<long long>(offset));
        return -1;
    }
    if (offset >= dev->size) return 0;
    if (h->vhd) return smif_vhd_read(h->vhd, buf, len, offset, &dev->err);
    if (h->qcow) return smif_qcow_read(h->qcow, buf, len, offset, &dev->err);
    if (h->vmdk) return smif_vmdk_read(h->vmdk, buf, len, offset, &dev->err);
    if (h->vhdx) return smif_vhdx_read(h->vhdx, buf, len, offset, &dev->err);
    lib_error e(h->backend);
    ssize_t n = h->backend->read_buffer_at_offset(h->handle, buf, len, offset, e.out());
    if (n < 0 && h->backend->kind == SMIF_KIND_EWF)
        n = read_by_chunks(dev, h, offset, static_cast<uint8_t *>(buf), len);
    else if (n < 0)
        set_lib_error(dev, e, "read failed");
    if (n < 0) return -1;
    if (n > 0 && bad_chunk_in(dev, h, offset, n)) return -1;
    return n;
}

int64_t bdrv_smif_write(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len) {
    smif_dev *h = dev_of(handle);
    smif_writer *w = h->writer;
    if (!w) {
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return -1;
    }
    if (w->finished) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "the image is finished at %lld bytes",
                 static_cast<long long>(w->written));
        return -1;
    }
    // An EWF image is a stream: every byte goes at its running end, exactly once.
    if (offset != -1 && offset != w->written) {
        PL_LOG(LOG2_ERR, kTag, "pos=%lld != w_offset=%lld\n", static_cast<long long>(offset),
               static_cast<long long>(w->written));
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "Only supports tail write data");
        return -1;
    }
    if (w->failed) {
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "a write of the image failed");
        return -1;
    }
    if (len == 0) return 0;
    // The medium ends at its declared size: what goes past it is not taken.
    size_t take = len;
    if (w->declared != 0)
        take = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(len), w->declared - w->written));
    // A piece the image's file has no room for is refused whole, as a write that found the disk
    // full: the image keeps what it took and closes as a medium of that.
    if (take != 0 && keep_room(dev, w, static_cast<int64_t>(take), w->ranges + kRangesAhead) != 0) {
        PL_LOG(LOG2_VERB, kTag, "written=%lld: no room for %zu more bytes and the close\n",
               static_cast<long long>(w->written), take);
        return 0;
    }
    lib_error e(h->backend);
    const ssize_t n = take == 0 ? 0 : write_and_digest(h, buf, take, e);
    if (n != static_cast<ssize_t>(take)) {
        // The digests took every byte; the image did not: they can no longer be stored.
        w->failed = true;
        e.log_backtrace(nullptr);
        if (n < 0) {
            set_lib_error(dev, e, "write failed");
            return -1;
        }
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "short write %zd of %zu at %lld", n, take,
                 static_cast<long long>(w->written));
    }
    w->written += n;
    dev->size = w->written;
    if (take < len && n == static_cast<ssize_t>(take)) {
        // An output full at its declared size: the write fails as one that found the disk full,
        // which ends the copy with no retry, and the image closes whole.
        w->full = true;
        ERRP_SET(&dev->err, VERR_DISK_FULL,
                 "the image is full at its declared size (fsize=%lld): %zu bytes past it are not "
                 "taken",
                 static_cast<long long>(w->declared), len - take);
    }
    return n;
}

int64_t bdrv_smif_size(bd_dev *dev, void *) {
    return dev->size;
}

int64_t bad_arg(bd_dev *dev, int code, size_t size) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "cmd=%d size=%zu error: invalid argument", code,
             size);
    return -1;
}

int64_t bdrv_smif_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
    smif_dev *h = dev_of(handle);
    switch (code) {
        case BLOCK_FINISH:
            return finish_image(dev, h);
        case BLOCK_SYNC:
            // Chunks reach the image's files only as the library completes them and at its
            // close: the close is the image's sync (sync_segments).
            if (!h->writer) break;
            h->writer->sync = true;
            return 0;
        case BLOCK_FILLED_RANGE: {
            if (!h->writer) break;
            if (!arg || size < sizeof(bd_fill_range)) return bad_arg(dev, code, size);
            const auto *r = static_cast<const bd_fill_range *>(arg);
            if (r->offset < 0 || r->length <= 0 || r->length > INT64_MAX - r->offset)
                return bad_arg(dev, code, size);
            return record_filled(dev, h, *r);
        }
        case BLOCK_GET_FILLED_RANGE: {
            if (h->writer || !h->backend->get_number_of_acquiry_errors) break;
            if (!arg || size < sizeof(bd_fill_query)) return bad_arg(dev, code, size);
            auto *q = static_cast<bd_fill_query *>(arg);
            if (q->index < 0) return bad_arg(dev, code, size);
            return acquiry_error_of(dev, h, q);
        }
        case BLOCK_GET_PACK_TYPE:
            if (!arg || size < sizeof(int32_t)) return bad_arg(dev, code, size);
            *static_cast<int32_t *>(arg) = 0;
            return 0;
        case BLOCK_GET_DRV_INFO: {
            if (!arg || size < sizeof(os_file_info)) return bad_arg(dev, code, size);
            auto *info = static_cast<os_file_info *>(arg);
            std::memset(info, 0, sizeof(*info));
            info->type = (h->flags & OS_FILE_O_RDONLY) ? 6 : 2;
            info->size = dev->size;
            info->sector_size = dev->sector_size;
            str_sprintf_s(info->text, sizeof(info->text), "bd_type=%s", h->backend->name);
            return 0;
        }
        default:  // BLOCK_SYNC, BLOCK_SET_SIZE and the rest
            break;
    }
    ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
    return VERR_NOT_SUPPORTED;
}

constexpr bd_drv kSmifDrv = {
    .type = BD_DRV_SMIF,
    .user = nullptr,
    .name = "smif",
    .suffix_list = nullptr,
    .open_cap = nullptr,
    .bdrv_probe = bdrv_smif_probe,
    .bdrv_open = bdrv_smif_open,
    .bdrv_close = bdrv_smif_close,
    .bdrv_pread = bdrv_smif_read,
    .bdrv_readz = nullptr,
    .bdrv_pwrite = bdrv_smif_write,
    .bdrv_writez = nullptr,
    .bdrv_fsize = bdrv_smif_size,
    .bdrv_ioctl = bdrv_smif_ioctl,
};

}  // namespace

const bd_drv *bdrv_smif_init() {
    libyal_smif_init();
    return &kSmifDrv;
}
