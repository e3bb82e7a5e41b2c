// The stand-in server's listings, status by path, volume information, block-device list and
// named writes (as extended attributes of the file).
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/posix/os_sysinfo.h"
#include "libpal/string/str_escape.h"
#include "support/jtsd_srv/jtsd_conn.h"

namespace jt_test {
namespace {

// Short aliases for the blobmsg type codes, so each request's field table below fits on one line.
constexpr int I32 = BLOBMSG_INT32;
constexpr int I64 = BLOBMSG_INT64;
constexpr int STR = BLOBMSG_STRING;
constexpr int DATA = BLOBMSG_DATA;

// Expected fields of each request; handlers read f[i] by a field's position in its table, so
// reordering entries changes what each index means. A handler may require only a prefix by passing
// a smaller count, as on_opendir does for command 41.
constexpr blobmsg_field k_param[] = {{"param", STR}};
constexpr blobmsg_field k_path[] = {{"path", STR}};
constexpr blobmsg_field k_named[] = {
    {"path", STR}, {"name", STR}, {"flags", I32}, {"len", I32}, {"data", DATA}};
constexpr blobmsg_field k_opendir[] = {{"path", STR}, {"pattern", STR}, {"flag", I32}};
constexpr blobmsg_field k_readdir[] = {{"fd", I64}, {"len", I32}};
constexpr blobmsg_field k_fd[] = {{"fd", I64}};

// The attribute is read as unsigned and reinterpreted, so 0xFFFFFFFF comes back as -1 and the
// range checks in the handlers can reject it as negative.
int32_t i32_of(const blob_attr *a) {
    return static_cast<int32_t>(blobmsg_get_u32(a));
}

// The largest listing block a request may ask for.
constexpr int64_t k_max_block = 8 << 20;

// A text of a listing line: escaped, so that a tab or newline in a name keeps the line whole.
std::string field_text(const char *text) {
    // If escaping yields null, the field is sent empty instead of failing the whole line.
    c_ptr<char, os_free> escaped(str_escape_tab(text));
    return escaped != nullptr ? escaped.get() : "";
}

// One listing line with its newline: the short or the extended numbers, then the two texts.
std::string listing_line(const struct os_stat &st, const char *first, const char *second,
                         bool extended) {
    // At most 17 numbers of at most 20 characters each, plus tabs, stays well under 512 bytes, so
    // neither snprintf truncates and n is the exact length of the base part.
    char numbers[512];
    int n = snprintf(numbers, sizeof(numbers),
                     "%u\t%u\t%u\t%u\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64, st.kind,
                     st.mode, st.uid, st.gid, st.atime.sec, st.mtime.sec, st.ctime.sec, st.size);
    if (extended) {
        // Writes over the terminating NUL left by the first snprintf, so the extended numbers
        // follow the base ones directly.
        snprintf(numbers + n, sizeof(numbers) - static_cast<size_t>(n),
                 "\t%u\t%u\t%u\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRId64
                 "\t%" PRId64,
                 static_cast<unsigned>(st.atime.nsec), static_cast<unsigned>(st.mtime.nsec),
                 static_cast<unsigned>(st.ctime.nsec), st.nlink, st.dev, st.rdev, st.ino,
                 st.blksize, st.blocks);
    }
    // For example, a file of size 12 ends its line with "12\t" followed by the escaped name, a
    // tab, the escaped second text and the newline.
    return std::string(numbers) + "\t" + field_text(first) + "\t" + field_text(second) + "\n";
}

}  // namespace

// The stat reply fields: the short form, then the rest of the full one.
void jtsd_stat_reply(blob_buf *out, const struct os_stat &st, bool full) {
    // Both forms send these eight fields; the full form adds nanoseconds and the link, device,
    // inode and block numbers. Signed values are sent as unsigned 64-bit, so a negative number
    // arrives as its two's-complement bit pattern.
    blobmsg_add_u32(out, "type", st.kind);
    blobmsg_add_u32(out, "attrib_mode", st.mode);
    blobmsg_add_u32(out, "uid", st.uid);
    blobmsg_add_u32(out, "gid", st.gid);
    blobmsg_add_u64(out, "len", static_cast<uint64_t>(st.size));
    blobmsg_add_u64(out, "time_access", static_cast<uint64_t>(st.atime.sec));
    blobmsg_add_u64(out, "time_write", static_cast<uint64_t>(st.mtime.sec));
    blobmsg_add_u64(out, "time_create", static_cast<uint64_t>(st.ctime.sec));
    if (!full) return;
    blobmsg_add_u32(out, "time_access_ns", static_cast<uint32_t>(st.atime.nsec));
    blobmsg_add_u32(out, "time_write_ns", static_cast<uint32_t>(st.mtime.nsec));
    blobmsg_add_u32(out, "time_create_ns", static_cast<uint32_t>(st.ctime.nsec));
    blobmsg_add_u64(out, "st_nlink", st.nlink);
    blobmsg_add_u64(out, "st_dev", st.dev);
    blobmsg_add_u64(out, "st_rdev", st.rdev);
    blobmsg_add_u64(out, "st_ino", st.ino);
    blobmsg_add_u64(out, "st_blksize", static_cast<uint64_t>(st.blksize));
    blobmsg_add_u64(out, "st_blocks", static_cast<uint64_t>(st.blocks));
}

// Handles the directory, volume and named-write commands; returning false tells the caller that
// the command is not handled here. Commands that share a handler differ only in the argument it
// receives: the command itself for 6, 7 and 28, or a flag for 41/45 and 42/44.
bool JtsdConn::on_more() {
    switch (cmd_) {
        case 3:
            on_lsblk();
            return true;
        case 5:
            on_vol_info();
            return true;
        case 6:
        case 7:
        case 28:
            on_stat_path(cmd_);
            return true;
        case 9:
            on_write_named();
            return true;
        case 41:
        case 45:
            on_opendir(cmd_ == 45);
            return true;
        case 42:
        case 44:
            on_readdir(cmd_ == 44);
            return true;
        case 43:
            on_closedir();
            return true;
        default:
            return false;
    }
}

// The param value is required but unused; the reply is always the configured lsblk text.
void JtsdConn::on_lsblk() {
    blob_attr *f[1];
    if (!fields(k_param, 1, f)) return;
    begin();
    blobmsg_add_string(&out_, "lsblk", srv_.settings().lsblk.c_str());
}

void JtsdConn::on_vol_info() {
    blob_attr *f[1];
    if (!fields(k_path, 1, f)) return;
    // req_.arg is recorded before resolve, and resolve has already set the error when it returns
    // empty, so the handler only has to return.
    req_.arg = blobmsg_get_string(f[0]);
    const std::string full = resolve(req_.arg);
    if (full.empty()) return;
    struct statvfs v {};
    struct statfs fs {};
    // Both calls are needed: statvfs supplies sizes, flags and the name length, statfs the
    // filesystem type number. If either one fails, its errno is reported.
    if (statvfs(full.c_str(), &v) != 0 || statfs(full.c_str(), &fs) != 0) {
        fail_errno(errno);
        return;
    }
    begin();
    blobmsg_add_u32(&out_, "flags", static_cast<uint32_t>(v.f_flag));
    blobmsg_add_u32(&out_, "name_len", static_cast<uint32_t>(v.f_namemax));
    // Block counts are widened to 64 bits before multiplying, so 2^31 blocks of 4096 bytes give 8
    // TiB instead of wrapping.
    blobmsg_add_u64(&out_, "avail_bytes", static_cast<uint64_t>(v.f_bavail) * v.f_frsize);
    blobmsg_add_u64(&out_, "free_bytes", static_cast<uint64_t>(v.f_bfree) * v.f_frsize);
    blobmsg_add_u64(&out_, "total_bytes", static_cast<uint64_t>(v.f_blocks) * v.f_frsize);
    blobmsg_add_string(&out_, "fs_name", os_fs_type(static_cast<uint32_t>(fs.f_type)));
    blobmsg_add_string(&out_, "vol_name", "");
}

void JtsdConn::on_stat_path(int cmd) {
    blob_attr *f[1];
    if (!fields(k_path, 1, f)) return;
    req_.arg = blobmsg_get_string(f[0]);
    const std::string full = resolve(req_.arg);
    if (full.empty()) return;
    struct os_stat st {};
    if (os_stat(full.c_str(), &st) != 0) {
        fail_errno(errno != 0 ? errno : EIO);
        return;
    }
    begin();
    // Command 7 always gets the full form, and 28 gets it only when the configured version is
    // 1.5.3 or later; command 6, and 28 on older versions, get the short form.
    jtsd_stat_reply(&out_, st, cmd == 7 || (cmd == 28 && version_at_least("1.5.3")));
}

void JtsdConn::on_write_named() {
    blob_attr *f[5];
    if (!fields(k_named, 5, f)) return;
    req_.arg = blobmsg_get_string(f[0]);
    // The flags field is kept in req_.mode and later mapped to the OS flags by
    // pl_setxattr_flag_2_os.
    req_.len = i32_of(f[3]);
    req_.mode = i32_of(f[2]);
    const std::string full = resolve(req_.arg);
    if (full.empty()) return;
    // Limiting the length to 0..8 MiB bounds how far io_ can grow. This check runs after resolve,
    // so a path outside the root reports EACCES first.
    if (req_.len < 0 || req_.len > k_max_block) {
        fail(EINVAL, "bad named write length");
        return;
    }
    const auto len = static_cast<size_t>(req_.len);
    // io_ only ever grows and is reused by later requests.
    if (io_.size() < len) io_.resize(len);
    // A zero-length value skips unpacking. Any other value must unpack to exactly len bytes: len
    // 100 unpacking to 99 is rejected.
    const int n = len == 0
                      ? 0
                      : zcomp_unpack(&pack_, blobmsg_data(f[4]),
                                     static_cast<size_t>(blobmsg_data_len(f[4])), io_.data(), len);
    if (n != static_cast<int>(len)) {
        fail(EINVAL, "named data unpack to " + std::to_string(n) + " bytes");
        return;
    }
    if (os_lsetxattr(full.c_str(), blobmsg_get_string(f[1]), io_.data(), len,
                     pl_setxattr_flag_2_os(static_cast<int>(req_.mode))) != 0) {
        fail_errno(errno != 0 ? errno : EIO);
        return;
    }
    begin();
    blobmsg_add_u32(&out_, "len", static_cast<uint32_t>(len));
}

void JtsdConn::on_opendir(bool with_flags) {
    blob_attr *f[3];
    // Command 41 requires only path and pattern; 45 also requires the flag, which goes to
    // req_.mode. os_dir_open is always passed 0.
    if (!fields(k_opendir, with_flags ? 3 : 2, f)) return;
    req_.arg = blobmsg_get_string(f[0]);
    if (with_flags) req_.mode = i32_of(f[2]);
    const std::string full = resolve(req_.arg);
    if (full.empty()) return;
    const char *pattern = blobmsg_get_string(f[1]);
    // An empty pattern is passed as null.
    os_dir *dir = os_dir_open(full.c_str(), pattern[0] != '\0' ? pattern : nullptr, 0);
    if (dir == nullptr) {
        fail_errno(errno != 0 ? errno : EIO);
        return;
    }
    auto listing = std::make_unique<JtsdListing>();
    listing->dir = dir;
    // Listings take their numbers from the same next_fd_ counter as on_open's files, so a listing
    // never shares a number with a file, although the two live in separate maps.
    const int64_t fd = next_fd_++;
    dirs_[fd] = std::move(listing);
    req_.fd = fd;
    begin();
    blobmsg_add_u64(&out_, "fd", static_cast<uint64_t>(fd));
}

void JtsdConn::on_readdir(bool extended) {
    blob_attr *f[2];
    if (!fields(k_readdir, 2, f)) return;
    req_.fd = static_cast<int64_t>(blobmsg_get_u64(f[0]));
    req_.len = i32_of(f[1]);
    // The descriptor is looked up before the length is checked, so an unknown descriptor reports
    // EBADF even when the length is also bad.
    const auto it = dirs_.find(req_.fd);
    if (it == dirs_.end()) {
        fail_errno(EBADF);
        return;
    }
    if (req_.len <= 0 || req_.len > k_max_block) {
        fail(EINVAL, "bad listing block length");
        return;
    }
    JtsdListing &l = *it->second;
    const auto room = static_cast<size_t>(req_.len);
    std::string block;
    // A reply_data fault sends the fault text as the block and leaves the listing's position and
    // pending line untouched.
    if (has_fault_ && fault_.kind == JtsdFault::reply_data) {
        block = fault_.text;
    } else {
        // Whole lines only; the one that does not fit waits for the next block.
        for (;;) {
            // pending holds a line that was read but not yet sent. It is kept in JtsdListing
            // between calls, so no entry is lost when a block fills.
            if (l.pending.empty()) {
                if (l.ended) break;
                const os_dirent *e = os_readdir(l.dir);
                // The end of the directory is sent as a line holding only a newline. After that,
                // ended stops further reads, and that marker line must itself fit in a block.
                if (e == nullptr) {
                    // Assigned by count: g++ 12 at -O3 reports a false overlap for the text form.
                    l.pending.assign(1, '\n');
                    l.ended = true;
                } else {
                    l.pending = listing_line(e->st, e->name, e->link, extended);
                }
            }
            // Example: with room 100 and 90 bytes already in the block, a 20-byte line stops the
            // loop and stays pending for the next call.
            if (block.size() + l.pending.size() > room) break;
            block += l.pending;
            l.pending.clear();
        }
        // This happens only when the first line of a block is larger than the whole room. The line
        // stays pending, so a later call with a larger len can still send it.
        if (block.empty() && !l.pending.empty()) {
            fail(ENOBUFS, "listing line longer than the block");
            return;
        }
    }
    begin();
    // "len" is the plain size of the block. The data attribute is first reserved at the worst-case
    // packed size, then shrunk to the n bytes actually packed.
    blobmsg_add_u32(&out_, "len", static_cast<uint32_t>(block.size()));
    const int bound = zcomp_pack_bound(static_cast<int>(block.size()));
    void *payload = nullptr;
    blob_attr *data = blobmsg_reserve_data(&out_, "data", bound, &payload);
    const int n = block.empty() ? 0
                                : zcomp_pack(&pack_, block.data(), block.size(), payload,
                                             static_cast<size_t>(bound));
    // An empty block legitimately packs to 0 bytes; 0 from a non-empty block counts as a packing
    // failure.
    if (data == nullptr || n < 0 || (n == 0 && !block.empty())) {
        fail(EIO, "listing block not packed");
        return;
    }
    blobmsg_fix_data_len(&out_, data, n);
}

void JtsdConn::on_closedir() {
    blob_attr *f[1];
    if (!fields(k_fd, 1, f)) return;
    req_.fd = static_cast<int64_t>(blobmsg_get_u64(f[0]));
    const auto it = dirs_.find(req_.fd);
    if (it == dirs_.end()) {
        fail_errno(EBADF);
        return;
    }
    // The directory is closed first, because erasing the entry destroys the JtsdListing that holds
    // the pointer.
    os_closedir(it->second->dir);
    dirs_.erase(it);
    begin();
}

void JtsdConn::close_listings() {
    // Closes every open listing and forgets their numbers; open files in files_ are left alone.
    for (auto &[fd, l] : dirs_) os_closedir(l->dir);
    dirs_.clear();
}

void JtsdConn::on_stat_entry(const std::string &arg) {
    // "escaped path\tflags"
    const size_t tab = arg.find('\t');
    if (tab == std::string::npos) {
        fail(EINVAL, "bad stat entry text");
        return;
    }
    // Unescaping never lengthens the text, so tab + 1 bytes holds the escaped part and a NUL. The
    // resize to strlen then drops the unused tail.
    std::string path(tab + 1, '\0');
    str_unescape_cstr_buf(arg.substr(0, tab).c_str(), path.data(), path.size(), nullptr);
    path.resize(strlen(path.c_str()));
    const std::string full = resolve(path);
    if (full.empty()) return;
    os_dirent e{};
    if (os_ldirent(full.c_str(), 0, &e) != 0) {
        // ENOENT is reported when the failure leaves errno unset.
        fail_errno(errno != 0 ? errno : ENOENT);
        return;
    }
    std::string line = listing_line(e.st, e.name, e.link, true);
    line.pop_back();  // one line, without its newline
    // The reply is a single extended listing line, the same format readdir sends.
    ctl_reply(line, true);
}

void JtsdConn::on_seekdir(int64_t fd, const std::string &arg) {
    const auto it = dirs_.find(fd);
    if (it == dirs_.end()) {
        fail_errno(EBADF);
        return;
    }
    // Only plain decimal digits are accepted, so "", "-1" and " 5" fail with EINVAL before
    // os_seekdir is called.
    if (arg.empty() || arg.find_first_not_of("0123456789") != std::string::npos ||
        os_seekdir(it->second->dir, strtoll(arg.c_str(), nullptr, 10)) != 0) {
        fail(EINVAL, "bad listing index " + arg);
        return;
    }
    // Clearing pending and ended makes the next readdir read from the new position, even after the
    // listing had already reached its end.
    it->second->pending.clear();
    it->second->ended = false;
    ctl_reply("", false);
}

}  // namespace jt_test
