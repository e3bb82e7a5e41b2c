// The stand-in server's file requests and remote jobs, on files below its root directory.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/byte_order.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file2.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "support/jtsd_srv/jtsd_conn.h"

namespace jt_test {
namespace {

// The largest read or write one request may ask for: its packed form must fit an attribute.
constexpr int64_t k_max_io = 8 << 20;

// Short aliases for the blobmsg type codes used in the field tables.
constexpr int I32 = BLOBMSG_INT32;
constexpr int I64 = BLOBMSG_INT64;
constexpr int STR = BLOBMSG_STRING;
constexpr int DATA = BLOBMSG_DATA;

// Handlers read f[i] by a field's position in these tables. Sequential reads and writes require
// only the prefix that leaves out the trailing offset.
constexpr blobmsg_field k_fd[] = {{"fd", I64}};
constexpr blobmsg_field k_open[] = {{"path", STR}, {"mode", I64}};
constexpr blobmsg_field k_wopen[] = {
    {"path", STR},       {"desire_access", I32}, {"share_mode", I32}, {"sec_attrib", STR},
    {"creat_disp", I32}, {"flag_attrib", I32},   {"temp_handle", I64}};
constexpr blobmsg_field k_open2[] = {{"path", STR}, {"flag", I32}, {"mode", I32}};
constexpr blobmsg_field k_read[] = {{"fd", I64}, {"len", I32}, {"offset", I64}};
constexpr blobmsg_field k_write[] = {
    {"fd", I64}, {"flags", I32}, {"len", I32}, {"data", DATA}, {"offset", I64}};
constexpr blobmsg_field k_seek[] = {{"fd", I64}, {"offset", I64}, {"mode", I64}};
constexpr blobmsg_field k_trunc[] = {{"fd", I64}, {"len", I64}};
constexpr blobmsg_field k_times[] = {{"fd", I64},
                                     {"time_access", I64},
                                     {"time_write", I64},
                                     {"time_create", I64},
                                     {"time_access_ns", I32},
                                     {"time_write_ns", I32},
                                     {"time_create_ns", I32}};
constexpr blobmsg_field k_range[] = {{"fd", I64}, {"type", I32}, {"offset", I64}, {"len", I64}};
constexpr blobmsg_field k_pwritex[] = {{"fd", I64}, {"mode", I32}, {"len", I32}, {"offset", I64}};

// Reinterpret the unsigned attribute payloads as signed, so huge values become negative and fail
// the range checks.
int32_t i32(const blob_attr *a) {
    return static_cast<int32_t>(blobmsg_get_u32(a));
}
int64_t i64(const blob_attr *a) {
    return static_cast<int64_t>(blobmsg_get_u64(a));
}

// The chained-I/O executors' view of an open file.
int64_t chain_pread(void *target, void *buf, size_t len, int64_t offset) {
    // target is the JtsdFile that on_job passes to the chain executors.
    return os_file_pread(static_cast<JtsdFile *>(target)->file, buf, len, offset);
}
int64_t chain_pwrite(void *target, const void *buf, size_t len, int64_t offset) {
    return os_file_pwrit(static_cast<JtsdFile *>(target)->file, buf, len, offset);
}
void chain_error(void *, pl_error *errp) {
    // errno is saved once, so os_verr_get and strerror both see the same value.
    const int eno = errno;
    ERRP_SET(errp, os_verr_get(eno), "%s", strerror(eno));
}
constexpr file_chain_ops k_chain_ops = {chain_pread, chain_pwrite, chain_error};

// Piece size of the fill writer of request 50, which carries no block size.
constexpr uint64_t k_fill_piece = 1 << 20;

// An invalid LZ4 block: a token that announces more literal length bytes than follow.
constexpr uint8_t k_bad_lz4[] = {0xf0};

// The fields of a control text separated by tabs; the last of at most max takes the rest.
std::vector<std::string> tab_fields(const std::string &text, size_t max) {
    // Example: "a\tb\tc" with max 2 gives {"a", "b\tc"}. A text without tabs gives one field
    // holding all of it, so the result always has at least one element.
    std::vector<std::string> out;
    size_t i = 0;
    while (out.size() + 1 < max) {
        const size_t tab = text.find('\t', i);
        if (tab == std::string::npos) break;
        out.push_back(text.substr(i, tab - i));
        i = tab + 1;
    }
    out.push_back(text.substr(i));
    return out;
}

}  // namespace

std::string JtsdConn::resolve(const std::string &path) {
    // Every component must stay below the root: no "..", and whatever exists of the path must
    // resolve (links included) to a place inside it.
    std::string rel;
    size_t i = 0;
    // The <= lets the part after the last slash, or the whole path when there is no slash, be
    // checked too. Empty and "." parts are dropped, so "a//./b" becomes "/a/b".
    while (i <= path.size()) {
        const size_t j = std::min(path.find('/', i), path.size());
        const std::string part = path.substr(i, j - i);
        if (part == "..") {
            fail(EACCES, "path leaves the root: " + path);
            return "";
        }
        if (!part.empty() && part != ".") rel += "/" + part;
        i = j + 1;
    }
    const std::string &root = srv_.root_real_;
    const std::string full = root + rel;
    auto inside = [&](const std::string &p) {
        char real[PATH_MAX];
        if (realpath(p.c_str(), real) == nullptr) return false;
        const std::string r(real);
        // The comparison is made against root + "/", so with a root of "/srv" a resolved "/srvx"
        // is refused.
        return r == root || r.compare(0, root.size() + 1, root + "/") == 0;
    };
    struct stat st {};
    // An existing path must resolve inside the root, and realpath follows a final symlink, so a
    // link pointing outside is refused. A missing path is accepted only when lstat failed with
    // ENOENT and its parent directory resolves inside.
    const bool exists = lstat(full.c_str(), &st) == 0;
    const std::string dir = full.substr(0, full.rfind('/'));
    if (exists ? !inside(full) : (errno != ENOENT || !inside(dir))) {
        fail(EACCES, "path leaves the root: " + path);
        return "";
    }
    return full;
}

void JtsdConn::on_open(int cmd) {
    blob_attr *f[7];
    os_file *opened = nullptr;
    uint64_t flags = 0;
    std::string full;
    if (cmd == 10) {
        if (!fields(k_open, 2, f)) return;
        flags = blobmsg_get_u64(f[1]);
        req_.arg = blobmsg_get_string(f[0]);
        req_.mode = static_cast<int64_t>(flags);
        // Flag bits 0x10000 and 0x100000 are refused with ENOSYS unless the configured version is
        // at least 1.6.7 or 1.8.2 respectively. This check runs before the path is resolved.
        if (((flags & 0x10000) && !version_at_least("1.6.7")) ||
            ((flags & 0x100000) && !version_at_least("1.8.2"))) {
            fail(ENOSYS, "open flags not supported by jtsd " + srv_.settings().ver);
            return;
        }
        if (flags & OS_FILE_O_STREAM) {
            fail(EOPNOTSUPP, "named streams are not served");
            return;
        }
        if ((full = resolve(req_.arg)).empty()) return;
        // Bit 0x100000 is cleared before the word is narrowed to 32 bits for os_file_open, but it
        // stays set in file->flags.
        opened = os_file_open(full.c_str(), static_cast<uint32_t>(flags & ~uint64_t{0x100000}));
    } else if (cmd == 24) {
        // Only desire_access and creat_disp are used; share mode, security text, attributes and
        // temporary handle are required but ignored.
        if (!fields(k_wopen, 7, f)) return;
        req_.arg = blobmsg_get_string(f[0]);
        req_.mode = static_cast<uint32_t>(i32(f[1]));
        if ((full = resolve(req_.arg)).empty()) return;
        opened = os_file_open_mode(full.c_str(), static_cast<uint32_t>(i32(f[1])), 0, 0,
                                   static_cast<uint32_t>(i32(f[4])), 0);
    } else {
        if (!fields(k_open2, 3, f)) return;
        req_.arg = blobmsg_get_string(f[0]);
        req_.mode = static_cast<uint32_t>(i32(f[1]));
        if ((full = resolve(req_.arg)).empty()) return;
        // Any other command takes POSIX-style flags, with the mode limited by 07777 to permission
        // and special bits.
        opened = os_file_open_posix(full.c_str(), static_cast<uint32_t>(i32(f[1])),
                                    static_cast<uint32_t>(i32(f[2])) & 07777);
    }
    if (opened == nullptr) {
        fail_errno(errno != 0 ? errno : EIO);
        return;
    }
    auto file = std::make_unique<File>();
    file->file = opened;
    file->path = req_.arg;
    // flags stays 0 for files opened by command 24 or the POSIX-style form.
    file->flags = flags;
    // Files and listings draw their numbers from the same counter.
    const int64_t fd = next_fd_++;
    files_[fd] = std::move(file);
    req_.fd = fd;
    begin();
    blobmsg_add_u64(&out_, "fd", static_cast<uint64_t>(fd));
}

void jtsd_file_release(JtsdFile *file) {
    // The hashing, byte-count and fill jobs are released before the file they read and write is
    // closed.
    file_hash_close(file->hash);
    file_bcount_close(file->bcount);
    pwritex_exit(&file->fill);
    os_file_close(file->file);
}

// The File is destroyed when its map entry is erased, so the pointer passed in must not be used
// after this call.
void JtsdConn::close_file(File *file) {
    jtsd_file_release(file);
    for (auto it = files_.begin(); it != files_.end(); ++it) {
        if (it->second.get() == file) {
            files_.erase(it);
            return;
        }
    }
}

void JtsdConn::on_close() {
    blob_attr *f[1];
    if (!fields(k_fd, 1, f)) return;
    File *file = file_of(f[0]);
    if (file == nullptr) return;
    close_file(file);
    begin();
}

void JtsdConn::on_read(bool positional) {
    blob_attr *f[3];
    if (!fields(k_read, positional ? 3 : 2, f)) return;
    File *file = file_of(f[0]);
    if (file == nullptr) return;
    int64_t len = i32(f[1]);
    // Sequential reads start at file->pos, which only sequential reads and writes and on_seek
    // move.
    const int64_t off = positional ? i64(f[2]) : file->pos;
    req_.len = len;
    req_.offset = off;
    if (len < 0 || len > k_max_io || off < 0) {
        fail(EINVAL, "bad read length or offset");
        return;
    }
    // With a "windows" platform setting, the first read of each file calls note_windows(0) once,
    // unless read_pushed is set.
    if (srv_.settings().plat == "windows" && !file->read_seen) {
        file->read_seen = true;
        if (!file->read_pushed) srv_.note_windows(0);
    }
    // close_after stands for "no fault" here, because only short_read, bad_pack and pack_too_long
    // change anything below.
    const JtsdFault::Kind fault = has_fault_ ? fault_.kind : JtsdFault::close_after;
    if (fault == JtsdFault::short_read) {
        // A short_read fault trims the read to fault_.count bytes, or to half the request when
        // count is 0: a request for 100 reads 50.
        len = fault_.count > 0 ? std::min<int64_t>(fault_.count, len) : len / 2;
    }

    begin();
    // "len" is known after the read: its payload is patched at its offset in the buffer.
    const size_t len_at = blob_padded_len(out_.head) + 4 + blobmsg_hdrlen(3);
    blobmsg_add_u32(&out_, "len", 0);
    blobmsg_add_u32(&out_, "flags", 0);
    // A pack_too_long fault reserves 2 * len + 1 bytes, more than the pack bound, and fills all of
    // them with zeros further down.
    const int bound = fault == JtsdFault::pack_too_long ? static_cast<int>(2 * len + 1)
                                                        : zcomp_pack_bound(static_cast<int>(len));
    void *payload = nullptr;
    blob_attr *data = blobmsg_reserve_data(&out_, "data", bound, &payload);
    if (data == nullptr) {
        fail(ENOMEM, "no room for the reply");
        return;
    }
    int64_t n = 0;
    int64_t packed = 0;
    if (pack_.id == ZCOMP_NONE) {
        // Nothing to pack: the file is read straight into the reply.
        n = os_file_pread(file->file, payload, static_cast<size_t>(len), off);
        // Without packing, the bytes read are the bytes sent.
        packed = n;
    } else {
        if (io_.size() < static_cast<size_t>(len)) io_.resize(static_cast<size_t>(len));
        n = os_file_pread(file->file, io_.data(), static_cast<size_t>(len), off);
        if (n >= 0) {
            packed = zcomp_pack(&pack_, io_.data(), static_cast<size_t>(n), payload,
                                static_cast<size_t>(bound));
            // Zero packed bytes is accepted only when nothing was read.
            if (packed <= 0 && n > 0) {
                fail(EIO, "pack failed");
                return;
            }
        }
    }
    if (n < 0) {
        fail_errno(errno != 0 ? errno : EIO);
        return;
    }
    if (fault == JtsdFault::bad_pack) {
        if (pack_.id == ZCOMP_NONE) {
            packed = len + 1;  // more than the reader's room
        } else {
            memcpy(payload, k_bad_lz4, sizeof(k_bad_lz4));
            packed = sizeof(k_bad_lz4);
        }
    } else if (fault == JtsdFault::pack_too_long) {
        memset(payload, 0, static_cast<size_t>(bound));
        packed = bound;
    }
    // The data is shrunk to what was packed, then "len" is patched with the bytes actually read,
    // in big-endian order. For example, a 4096-byte request that reads 100 bytes at the end of the
    // file reports 100.
    blobmsg_fix_data_len(&out_, data, static_cast<int>(packed));
    store_be<uint32_t>(static_cast<uint8_t *>(out_.buf) + len_at, static_cast<uint32_t>(n));
    // Only sequential reads advance pos, and only by the bytes actually read.
    if (!positional) file->pos = off + n;
}

void JtsdConn::on_write(bool positional) {
    blob_attr *f[5];
    if (!fields(k_write, positional ? 5 : 4, f)) return;
    File *file = file_of(f[0]);
    if (file == nullptr) return;
    const int64_t len = i32(f[2]);
    const int64_t off = positional ? i64(f[4]) : file->pos;
    req_.len = len;
    req_.offset = off;
    if (len < 0 || len > k_max_io || off < 0) {
        fail(EINVAL, "bad write length or offset");
        return;
    }
    // As in on_read, the first write of each file on a "windows" platform calls note_windows(1)
    // once, unless write_pushed is set.
    if (srv_.settings().plat == "windows" && !file->write_seen) {
        file->write_seen = true;
        if (!file->write_pushed) srv_.note_windows(1);
    }
    const void *data = blobmsg_data(f[3]);
    const int dlen = blobmsg_data_len(f[3]);
    const void *plain = data;
    // The data is used as-is only when no packing is in effect and its length equals len.
    // Otherwise it is unpacked and must give exactly len bytes, so 10 plain bytes sent for len 12
    // are rejected.
    if (pack_.id != ZCOMP_NONE || dlen != len) {
        if (io_.size() < static_cast<size_t>(len)) io_.resize(static_cast<size_t>(len));
        const int n = zcomp_unpack(&pack_, data, static_cast<size_t>(dlen), io_.data(),
                                   static_cast<size_t>(len));
        if (n != len) {
            fail(EINVAL,
                 "data unpack to " + std::to_string(n) + " bytes, not " + std::to_string(len));
            return;
        }
        plain = io_.data();
    }
    const int64_t w = os_file_pwrit(file->file, plain, static_cast<size_t>(len), off);
    if (w < 0) {
        fail_errno(errno != 0 ? errno : EIO);
        return;
    }
    // Sequential writes advance pos by the bytes actually written.
    if (!positional) file->pos = off + w;
    begin();
    blobmsg_add_u32(&out_, "len", static_cast<uint32_t>(w + over_len()));
}

void JtsdConn::on_fsync() {
    blob_attr *f[1];
    if (!fields(k_fd, 1, f)) return;
    File *file = file_of(f[0]);
    if (file == nullptr) return;
    if (os_file_fsync(file->file) == 0) {
        fail_errno(errno != 0 ? errno : EIO);
        return;
    }
    begin();
}

void JtsdConn::on_seek() {
    blob_attr *f[3];
    if (!fields(k_seek, 3, f)) return;
    File *file = file_of(f[0]);
    if (file == nullptr) return;
    const int64_t off = i64(f[1]);
    req_.offset = off;
    // Origin 0 is the start, 1 the current position and 2 the current file size; any other origin
    // fails.
    req_.mode = i64(f[2]);
    int64_t base = 0;
    if (req_.mode == 1) {
        base = file->pos;
    } else if (req_.mode == 2) {
        base = os_file_size(file->file);
    } else if (req_.mode != 0) {
        fail(EINVAL, "bad seek origin");
        return;
    }
    // Rejects a failed size lookup, overflow from a positive offset and a negative result: pos 10
    // with offset -20 fails.
    if (base < 0 || (off > 0 && base > INT64_MAX - off) || base + off < 0) {
        fail(EINVAL, "bad seek offset");
        return;
    }
    file->pos = base + off;
    begin();
    blobmsg_add_u64(&out_, "offset", static_cast<uint64_t>(file->pos));
}

void JtsdConn::on_ftruncate() {
    blob_attr *f[2];
    if (!fields(k_trunc, 2, f)) return;
    File *file = file_of(f[0]);
    if (file == nullptr) return;
    req_.len = i64(f[1]);
    // A negative length reports EINVAL without calling ftruncate.
    if (req_.len < 0 || os_file_ftruncate(file->file, req_.len) == 0) {
        fail_errno(req_.len < 0 ? EINVAL : (errno != 0 ? errno : EIO));
        return;
    }
    begin();
}

void JtsdConn::on_fd_info() {
    blob_attr *f[1];
    if (!fields(k_fd, 1, f)) return;
    File *file = file_of(f[0]);
    if (file == nullptr) return;
    os_file_info info{};
    if (os_file_ioctl(file->file, OS_FILE_GET_INFO, &info, sizeof(info)) == 0) {
        fail_errno(errno != 0 ? errno : EIO);
        return;
    }
    begin();
    blobmsg_add_u32(&out_, "type", static_cast<uint32_t>(info.type));
    // An info_size fault replaces the size with fault_.text read as decimal; std::stoull throws if
    // that text holds no number.
    const bool fake = has_fault_ && fault_.kind == JtsdFault::info_size;
    blobmsg_add_u64(&out_, "len",
                    fake ? std::stoull(fault_.text, nullptr, 10) : static_cast<uint64_t>(info.size));
    blobmsg_add_u64(&out_, "offset", static_cast<uint64_t>(file->pos));
    blobmsg_add_u32(&out_, "sector_bytes", static_cast<uint32_t>(info.sector_size));
    blobmsg_add_string(&out_, "info", info.text);
}

void JtsdConn::on_fstat(bool full) {
    blob_attr *f[1];
    if (!fields(k_fd, 1, f)) return;
    File *file = file_of(f[0]);
    if (file == nullptr) return;
    struct os_stat st {};
    if (os_file_get_stat(file->file, &st) == 0) {
        fail_errno(errno != 0 ? errno : EIO);
        return;
    }
    begin();
    jtsd_stat_reply(&out_, st, full);
}

void JtsdConn::on_set_times(bool ns) {
    blob_attr *f[7];
    if (!fields(k_times, ns ? 7 : 4, f)) return;
    File *file = file_of(f[0]);
    if (file == nullptr) return;
    os_file_times t{};
    // In the form without nanoseconds, only the seconds fields are required and each nanosecond
    // part is 0.
    t.atime = {i64(f[1]), ns ? i32(f[4]) : 0};
    t.mtime = {i64(f[2]), ns ? i32(f[5]) : 0};
    t.ctime = {i64(f[3]), ns ? i32(f[6]) : 0};
    if (os_file_set_times(file->file, &t) == 0) {
        fail_errno(errno != 0 ? errno : EIO);
        return;
    }
    begin();
}

void JtsdConn::on_file_range() {
    blob_attr *f[4];
    if (!fields(k_range, 4, f)) return;
    // Only the descriptor is checked; the range is recorded in req_ and not applied to the file.
    if (file_of(f[0]) == nullptr) return;
    req_.mode = i32(f[1]);
    req_.offset = i64(f[2]);
    req_.len = i64(f[3]);
    begin();  // what a range means is the server's: this one accepts it
}

void JtsdConn::on_pwritex() {
    blob_attr *f[4];
    if (!fields(k_pwritex, 4, f)) return;
    File *file = file_of(f[0]);
    if (file == nullptr) return;
    req_.mode = i32(f[1]);
    req_.len = i32(f[2]);
    req_.offset = i64(f[3]);
    // Each request names its fill value: the writer is prepared again when it changes.
    pwritex &w = file->fill;
    w.errp = &file->job_err;
    // The writer is prepared only when it has no buffer yet or its pattern differs from this
    // request's value. A failure in preparing it is reported with the text from job_err.
    if ((w.buffer == nullptr || w.pattern != req_.mode) &&
        pwritex_init(&w, file->file, static_cast<int32_t>(req_.mode), k_fill_piece) != 0) {
        fail(EINVAL, errp_get_str(&file->job_err));
        return;
    }
    const int64_t n =
        req_.len < 0 ? -1 : pwritex_exec(&w, req_.offset, static_cast<uint64_t>(req_.len));
    if (n < 0) {
        fail(EIO, req_.len < 0 ? "negative length" : errp_get_str(&file->job_err));
        return;
    }
    begin();
    blobmsg_add_u32(&out_, "len", static_cast<uint32_t>(n + over_len()));
}

void JtsdConn::on_job(int32_t code, File *file, const blob_attr *data) {
    const auto *in = static_cast<const char *>(blobmsg_data(data));
    const int in_len = blobmsg_data_len(data);
    // Answers go straight into the reply, within the room the client has for them.
    const int64_t cap = std::clamp<int64_t>(req_.len, 0, k_max_io);
    void *reply = nullptr;
    blob_attr *out = nullptr;
    // reserve starts the reply before reserving the data. If the reservation fails, the error is
    // already set and callers only return.
    auto reserve = [&](int64_t len) {
        begin();
        out = blobmsg_reserve_data(&out_, "data", static_cast<int>(len), &reply);
        if (out == nullptr) fail(ENOMEM, "no room for the reply");
        return out != nullptr;
    };
    // Codes 10114 and 10115 pass the request data and this file to the chain executors through
    // k_chain_ops. A non-negative result becomes the length of the reserved data.
    if (code == 10114 || code == 10115) {
        if (!reserve(cap)) return;
        pl_error err{};
        const int64_t n =
            code == 10114
                ? file_chain_cpread_buf(file, &k_chain_ops, in, in_len, reply, cap, &err)
                : file_chain_cpwrite_buf(file, &k_chain_ops, in, in_len, reply, cap, &err);
        if (n < 0) {
            fail(EIO, errp_get_str(&err));
            return;
        }
        blobmsg_fix_data_len(&out_, out, static_cast<int>(n));
        return;
    }
    // The remaining codes read their parameters from req_.arg as up to five tab-separated fields;
    // f[0] always exists, possibly empty.
    const std::vector<std::string> f = tab_fields(req_.arg, 5);
    // A text answer with its NUL; fill returns 0 or -1 (the job's error record says why).
    auto text_reply = [&](File *target, auto fill) {
        if (cap < 1) {
            fail(EINVAL, "no room for the answer");
            return;
        }
        if (!reserve(cap)) return;
        if (fill(static_cast<char *>(reply), static_cast<size_t>(cap)) != 0) {
            fail(EIO, errp_get_str(&target->job_err));
            return;
        }
        // The NUL is sent when it fits. If fill left no NUL within cap bytes, exactly cap bytes
        // are sent; with cap 10, "abc" sends 4 bytes.
        const size_t len = strnlen(static_cast<char *>(reply), static_cast<size_t>(cap));
        blobmsg_fix_data_len(&out_, out, static_cast<int>(std::min<size_t>(len + 1, cap)));
    };
    // A job's start names its file in its text, in hexadecimal, before its other fields.
    auto job_target = [&](size_t fields) -> File * {
        if (f.size() < fields) {
            fail(EINVAL, "bad job start text");
            return nullptr;
        }
        // Example: "1a" names descriptor 26. Text that is not hexadecimal parses as 0.
        const auto it = files_.find(static_cast<int64_t>(strtoull(f[0].c_str(), nullptr, 16)));
        if (it == files_.end()) {
            fail_errno(EBADF);
            return nullptr;
        }
        return it->second.get();
    };
    switch (code) {
        case 10103: {  // descriptor (hex), hash mode, block size, pool flag, saved state
            File *target = job_target(4);
            if (target == nullptr) return;
            // A new start closes any hashing job the file already had.
            file_hash_close(target->hash);
            file_hash_param p{};
            p.hash_mode = static_cast<uint32_t>(strtoul(f[1].c_str(), nullptr, 10));
            p.device = target->file;
            p.block_size = strtoull(f[2].c_str(), nullptr, 10);
            p.use_pool = strtoul(f[3].c_str(), nullptr, 10) != 0 ? 1 : 0;
            // The read limit is the file size when the job starts, or 0 if the size cannot be
            // read.
            p.read_limit = std::max<int64_t>(os_file_size(target->file), 0);
            // The saved state is optional: when the fifth field is absent or empty, null is
            // passed.
            p.state = f.size() > 4 && !f[4].empty() ? f[4].c_str() : nullptr;
            target->hash = file_hash_open(&p, &target->job_err);
            if (target->hash == nullptr) {
                fail(EINVAL, errp_get_str(&target->job_err));
                return;
            }
            // A successful start replies with empty data.
            reserve(0);
            return;
        }
        case 10106:    // descriptor (hex), mode word, block size, pool flag, saved counters
        case 10109: {  // descriptor (hex), fill value, piece size
            File *target = job_target(code == 10106 ? 4 : 3);
            if (target == nullptr) return;
            if (code == 10109) {
                target->fill.errp = &target->job_err;
                // Unlike on_pwritex, this start names the piece size instead of using
                // k_fill_piece.
                if (pwritex_init(&target->fill, target->file,
                                 static_cast<int32_t>(strtol(f[1].c_str(), nullptr, 10)),
                                 strtoull(f[2].c_str(), nullptr, 10)) != 0) {
                    fail(EINVAL, errp_get_str(&target->job_err));
                    return;
                }
                reserve(0);
                return;
            }
            // The mode word in f[1] is required but not read.
            file_bcount_close(target->bcount);
            file_bcount_param p{};
            p.device = target->file;
            p.block_size = strtoull(f[2].c_str(), nullptr, 10);
            p.use_pool = strtoul(f[3].c_str(), nullptr, 10) != 0 ? 1 : 0;
            p.counters = f.size() > 4 && !f[4].empty() ? f[4].c_str() : nullptr;
            target->bcount = file_bcount_open(&p, &target->job_err);
            if (target->bcount == nullptr) {
                fail(EINVAL, errp_get_str(&target->job_err));
                return;
            }
            reserve(0);
            return;
        }
        case 10107: {  // offset, length: the counters after the batch
            // These codes act on the descriptor the request arrived on, not on one named in the
            // text.
            if (file->bcount == nullptr) {
                fail(EINVAL, "no byte-count job on the descriptor");
                return;
            }
            const int64_t off = strtoll(f[0].c_str(), nullptr, 10);
            // A missing length counts as 0.
            const uint64_t len = f.size() > 1 ? strtoull(f[1].c_str(), nullptr, 10) : 0;
            if (file_bcount_cal(file->bcount, off, len) != 0) {
                fail(EIO, errp_get_str(&file->job_err));
                return;
            }
            text_reply(file,
                       [&](char *o, size_t n) { return file_bcount_get_ctx(file->bcount, o, n); });
            return;
        }
        case 10108: {  // offset, length: the bytes written, as decimal text
            if (file->fill.buffer == nullptr) {
                fail(EINVAL, "no fill writer on the descriptor");
                return;
            }
            const int64_t off = strtoll(f[0].c_str(), nullptr, 10);
            const uint64_t len = f.size() > 1 ? strtoull(f[1].c_str(), nullptr, 10) : 0;
            const int64_t n = pwritex_exec(&file->fill, off, len);
            if (n < 0) {
                fail(EIO, errp_get_str(&file->job_err));
                return;
            }
            // The count is sent as decimal text with its NUL: 4096 goes out as 5 bytes.
            const std::string written = std::to_string(n);
            if (!reserve(static_cast<int64_t>(written.size()) + 1)) return;
            memcpy(reply, written.c_str(), written.size() + 1);
            return;
        }
        case 10110:  // every digest of the hashing job
            // The answer is always the same three characters and a NUL, whatever the job state.
            if (!reserve(4)) return;
            memcpy(reply, "fff", 4);
            return;
        default:
            break;
    }
    if (code == 10104 || code == 10105 || code == 10113) {
        if (file->hash == nullptr) {
            fail(EINVAL, "no hashing job on the descriptor");
            return;
        }
        if (code == 10104) {  // offset, length: the running state after the batch
            const int64_t off = strtoll(f[0].c_str(), nullptr, 10);
            const uint64_t len = f.size() > 1 ? strtoull(f[1].c_str(), nullptr, 10) : 0;
            if (file_hash_cal(file->hash, off, len) != 0) {
                fail(EIO, errp_get_str(&file->job_err));
                return;
            }
            text_reply(file,
                       [&](char *o, size_t n) { return file_hash_get_ctx(file->hash, o, n); });
        } else if (code == 10113) {
            text_reply(file,
                       [&](char *o, size_t n) { return file_hash_get_records(file->hash, o, n); });
        } else {  // one algorithm bit: its final value, as the local job gives it
            // f[0] must name a single algorithm bit with a nonzero digest size. The reply is sized
            // exactly to that digest.
            const auto bit = static_cast<uint32_t>(strtoul(f[0].c_str(), nullptr, 10));
            const size_t size = file_hash_digest_size(bit);
            if (size == 0) {
                fail(EINVAL, "not one digest bit: " + f[0]);
                return;
            }
            if (!reserve(static_cast<int64_t>(size))) return;
            if (file_hash_final(file->hash, bit, static_cast<uint8_t *>(reply), size) != 0) {
                fail(EIO, errp_get_str(&file->job_err));
            }
        }
        return;
    }
    // Codes not matched above are refused.
    fail(EOPNOTSUPP, "unsupported control " + std::to_string(code));
}

}  // namespace jt_test
