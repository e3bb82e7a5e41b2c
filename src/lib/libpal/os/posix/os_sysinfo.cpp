// What the platform tells about the machine: system description, architecture, file-system
// types, volume space and label, disk models, mount points and a few switches.
#include "libpal/os/posix/os_sysinfo.h"

#include <linux/hdreg.h>
#include <mntent.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_process.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "liblog/liblog.h"

namespace {

// Module tag carried by every log line written here.
constexpr const char *kTag = "pal";

// One row of the name table: a statfs f_type value and the name os_fs_type returns for it.
struct fs_name {
    uint32_t magic;
    const char *name;
};

// Searched from the top by os_fs_type, so only the first row with a given value counts; several
// values may share one name.
constexpr fs_name kFsNames[] = {
    {0x2f, "QNX4"},
    {0x187, "AUTOFS"},
    {0x137f, "MINIX"},
    {0x138f, "MINIX"},
    {0x1cd1, "DEVPTS"},
    {0x2468, "MINIX2"},
    {0x2478, "MINIX2"},
    {0x3434, "NILFS"},
    {0x4d44, "MSDOS"},
    {0x4d5a, "MINIX3"},
    {0x517b, "SMB"},
    {0x564c, "NCP"},
    {0x6969, "NFS"},
    {0x72b6, "JFFS2"},
    {0x9660, "ISOFS"},
    {0x9fa0, "PROC"},
    {0x9fa1, "OPENPROM"},
    {0x9fa2, "USBDEVICE"},
    {0xadf5, "ADFS"},
    {0xadff, "AFFS"},
    {0xef53, "EXT4"},
    {0xf15f, "ECRYPTFS"},
    {0x27e0eb, "CGROUP"},
    {0x414a53, "EFS"},
    {0xc0ffee, "HOSTFS"},
    {0x1021994, "TMPFS"},
    {0x1021997, "V9FS"},
    {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"},
    {0xbad1dea, "FUTEXFS"},
    {0x11307854, "MTD"},
    {0x13661366, "BALLOON"},
    {0x15013346, "UDF"},
    {0x2011bab0, "exfat"},
    {0x28cd3d45, "CRAMFS"},
    {0x453dcd28, "CRAMFS"},
    {0x2fc12fc1, "ZFS"},
    {0x42494e4d, "BINFMTFS"},
    {0x43415d53, "SMACK"},
    {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"},
    {0x5346414f, "AFS"},
    {0x6b414653, "AFS"},
    {0x5346544e, "ntfs"},
    {0x534f434b, "SOCKFS"},
    {0x564f4654, "vfat"},
    {0x57ac6e9d, "STACK"},
    {0x58295829, "ZSMALLOC"},
    {0x5a3c69f0, "AAFS"},
    {0x6165676c, "PSTOREFS"},
    {0x62646576, "BDEVFS"},
    {0x62656572, "SYSFS"},
    {0x63677270, "CGROUP2"},
    {0x64626720, "DEBUGFS"},
    {0x64646178, "DAXFS"},
    {0x65735546, "VMHGFS-FUSE"},
    {0x68191122, "QNX6"},
    {0x6e736673, "NSFS"},
    {0x73636673, "SECURITYFS"},
    {0x73717368, "SQUASHFS"},
    {0x73727279, "BTRFS"},
    {0x9123683e, "BTRFS"},
    {0x73757245, "CODA"},
    {0x7461636f, "OCFS2"},
    {0x74726163, "TRACEFS"},
    {0x794c7630, "OVERLAYFS"},
    {0x858458f6, "RAMFS"},
    {0x958458f6, "HUGETLBFS"},
    {0xabba1974, "XENFS"},
    {0xcafe4a11, "BPF"},
    {0xde5e81e4, "EFIVARFS"},
    {0xf2f52010, "F2FS"},
    {0xf97cff8c, "SELINUX"},
    {0xf995e849, "HPFS"},
};

// Where blkid may live; the first executable one is run, never one found through PATH.
constexpr const char *kBlkidPaths[] = {"/usr/sbin/blkid", "/sbin/blkid"};
// The whole environment of blkid: nothing of the caller's reaches it.
constexpr const char *kBlkidEnv[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

// The request function used until a test replaces it through os_sysinfo_set_ioctl; it passes the
// call straight to ioctl.
int default_ioctl(int fd, unsigned long request, void *arg) {
    return ioctl(fd, request, arg);
}

// Atomic so that a replacement stored by a test is seen by the device probes, each of which loads
// it once per request.
std::atomic<os_ioctl_fn> g_ioctl{default_ioctl};

// The root prefix and the texts made once, under one lock.
struct sys_state {
    // Guards every field below; read_file reaches it through sys_path, so no code may read a
    // system file while holding it.
    std::mutex lock;
    // Prepended to every absolute path read through sys_path; empty means the real root.
    std::string root;
    // Each *_made flag says its text is final; os_sysinfo_set_root clears all three.
    bool distro_made = false;
    bool info_made = false;
    bool arch_made = false;
    // The array sizes bound the texts: at most 63, 255 and 15 characters plus the terminator.
    char distro[64] = {};
    char info[256] = {};
    char arch[16] = {};
};

// Built on first use; C++ makes that first construction thread-safe, and the object lives until
// exit.
sys_state &state() {
    static sys_state s;
    return s;
}

// Returns a copy, so the caller keeps a valid path even if the root changes afterwards. Example:
// root "/tmp/fx" and "/proc/mtd" give "/tmp/fx/proc/mtd".
std::string sys_path(const char *abs) {
    sys_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.root + abs;
}

// The whole content of a small system file, or false when it cannot be read.
bool read_file(const char *abs, std::string &out) {
    const std::string p = sys_path(abs);
    // The "e" in the mode opens with close-on-exec, so a child such as blkid does not inherit the
    // descriptor.
    FILE *f = fopen(p.c_str(), "re");
    if (f == nullptr) return false;
    // out is cleared only once the file has opened, so a failed open leaves the caller's text as
    // it was.
    out.clear();
    char buf[4096];
    size_t n;
    // System files of interest are small; a bound keeps a hostile fixture from growing us.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20)) out.append(buf, n);
    fclose(f);
    return true;
}

template <typename Fn>
bool for_each_mount(Fn fn) {
    // /etc/mtab is tried first and /proc/mounts only when it cannot be opened; both go through the
    // root prefix.
    FILE *f = setmntent(sys_path("/etc/mtab").c_str(), "re");
    if (f == nullptr) f = setmntent(sys_path("/proc/mounts").c_str(), "re");
    // False means no mount table could be opened; true is returned even when fn never stopped the
    // walk.
    if (f == nullptr) return false;
    mntent ent{};
    // Holds the strings of the current entry; ent points into it, so an entry is valid only during
    // its own callback.
    char buf[8192];
    while (getmntent_r(f, &ent, buf, sizeof buf) != nullptr) {
        if (fn(ent)) break;
    }
    endmntent(f);
    return true;
}

// Mount directory and device of the file system holding the existing path.
bool mount_of(const char *path, std::string &dir, std::string &device) {
    struct stat want {};
    // The path must exist: its device number is what identifies the file system.
    if (stat(path, &want) != 0) return false;
    bool found = false;
    // Mount directories are matched by device number rather than by path prefix, so symlinks in
    // path need no resolving; the first matching entry in table order wins.
    for_each_mount([&](const mntent &e) {
        struct stat st {};
        // Entries whose directory cannot be stat'ed are skipped.
        if (stat(e.mnt_dir, &st) != 0 || st.st_dev != want.st_dev) return false;
        dir = e.mnt_dir;
        device = e.mnt_fsname;
        found = true;
        return true;
    });
    return found;
}

// The LABEL of device by blkid, into label (empty when there is none).
void blkid_label(const std::string &device, char *label, size_t size) {
    // Emptied first, so every early return below leaves an empty label.
    label[0] = '\0';
    const char *prog = nullptr;
    for (const char *p : kBlkidPaths) {
        if (access(p, X_OK) == 0) {
            prog = p;
            break;
        }
    }
    if (prog == nullptr) {
        // errno is set so that the errno-flagged log line reports a missing program.
        errno = ENOENT;
        PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "os_popen error: ");
        return;
    }
    // The device is a separate argument to a program started without a shell, so its characters
    // are not interpreted.
    const char *argv[] = {prog, "-s", "LABEL", "-o", "value", device.c_str(), nullptr};
    struct os_popen *p = os_popen_argv_env(argv, kBlkidEnv, "r");
    if (p == nullptr) {
        PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "os_popen error: ");
        return;
    }
    // The child is closed right after reading; text is owned here and released with os_free.
    char *text = os_popen_read_all(p);
    os_pclose(p);
    if (text == nullptr) return;
    // "-o value" prints the bare label on one line.
    text[strcspn(text, "\r\n")] = '\0';
    str_safecopy_trunc(label, size, text);
    os_free(text);
}

// Copies the fixed-width text field of a device answer, trimmed.
std::string field(const uint8_t *p, size_t n) {
    char buf[64];
    str_copy_from_mem(buf, sizeof buf, p, n);
    return str_trim(buf);
}

bool ata_identify(int fd, char *out, size_t size) {
    uint8_t id[512] = {};
    // Cleared so the verbose log shows the errno of this request only.
    errno = 0;
    const int r = g_ioctl.load()(fd, HDIO_GET_IDENTITY, id);
    PL_LOG(LOG2_VERB, kTag, "HDIO_GET_IDENTITY ret=%d [%s]\n", r, os_last_errno_str());
    if (r != 0) return false;
    // Offsets in the 512-byte identify block: the serial number is the 20 bytes from offset 20,
    // the model the 40 bytes from offset 54.
    const std::string model = field(id + 54, 40);
    std::string serial = field(id + 20, 20);
    // A serial holding anything but letters and digits is dropped. Example: model "ST1000" with
    // serial "Z1D2" gives "ST1000|Z1D2"; with serial "Z1-D2" it gives "ST1000".
    if (!serial.empty() && !str_check_chr_class(serial.c_str(), STR_CLASS_ALPHA | STR_CLASS_DIGIT))
        serial.clear();
    if (serial.empty())
        str_sprintf_s2(out, size, "%s", model.c_str());
    else
        str_sprintf_s2(out, size, "%s|%s", model.c_str(), serial.c_str());
    PL_LOG(LOG2_VERB, kTag, "tmp1=%s\n", out);
    // False when both fields are blank, so the caller moves on to the next probe.
    return out[0] != '\0';
}

bool scsi_query_product_info(int fd, char *out, size_t size) {
    int version = 0;
    errno = 0;
    const int r = g_ioctl.load()(fd, SG_GET_VERSION_NUM, &version);
    PL_LOG(LOG2_VERB, kTag, "SG_GET_VERSION_NUM ret=%d [%s]\n", r, os_last_errno_str());
    // SG_IO is only tried when the sg driver reports a version number of 30000 or more.
    if (r != 0 || version < 30000) return false;
    // A six-byte SCSI INQUIRY command whose allocation length, 96, is the size of data.
    uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t data[96] = {};
    uint8_t sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof cdb;
    io.mx_sb_len = sizeof sense;
    io.dxfer_len = sizeof data;
    io.dxferp = data;
    io.cmdp = cdb;
    io.sbp = sense;
    // Time-out in milliseconds, as the sg header defines it.
    io.timeout = 20000;
    // Fails on a rejected request and on any status the driver does not mark as OK.
    if (g_ioctl.load()(fd, SG_IO, &io) != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK)
        return false;
    // Standard INQUIRY layout: vendor at bytes 8-15, product at 16-31, revision at 32-35; the
    // revision is only logged.
    const std::string vendor = field(data + 8, 8);
    const std::string product = field(data + 16, 16);
    const std::string rev = field(data + 32, 4);
    PL_LOG(LOG2_VERB, kTag, "1: %s\n", vendor.c_str());
    PL_LOG(LOG2_VERB, kTag, "2: %s\n", product.c_str());
    PL_LOG(LOG2_VERB, kTag, "3: %s\n", rev.c_str());
    // Example: vendor "VEND" and product "DISK 1" give "VEND-DISK 1".
    str_sprintf_s2(out, size, "%s-%s", vendor.c_str(), product.c_str());
    return true;
}

bool sysfs_model(const char *name, char *out, size_t size) {
    PL_LOG(LOG2_VERB, kTag, "read_device_sysfs_file ==>\n");
    char *model = os_dev_sysfs_attr(name, "model");
    // An empty attribute is ignored, so out stays empty and the next probe runs.
    if (model != nullptr && model[0] != '\0') str_safecopy_trunc(out, size, model);
    os_free(model);
    return out[0] != '\0';
}

// Splits text at any of seps, skipping empty fields; fn gets each field and may stop.
template <typename Fn>
void for_each_field(std::string_view text, std::string_view seps, Fn fn) {
    // Example: "a,,b" with "," gives "a" then "b"; the empty field is skipped.
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(seps, pos);
        // Only separators remain.
        if (start == std::string_view::npos) return;
        size_t end = text.find_first_of(seps, start);
        if (end == std::string_view::npos) end = text.size();
        if (fn(text.substr(start, end - start))) return;
        pos = end;
    }
}

bool mtd_name(const char *name, char *out, size_t size) {
    PL_LOG(LOG2_VERB, kTag, "/proc/mtd ==>\n");
    // Only mtdblock names have an entry here; the characters after "mtdblock" form the key.
    // Example: "/dev/mtdblock3" gives the key "mtd3:".
    const char *blk = strstr(name, "mtdblock");
    if (blk == nullptr) return false;
    const std::string key = std::string("mtd") + (blk + 8) + ":";
    PL_LOG(LOG2_VERB, kTag, "/dev/mtd dev_name=[%s]\n", key.c_str());
    std::string text;
    if (!read_file("/proc/mtd", text)) {
        PL_LOG(LOG2_VERB, kTag, "open /proc/mtd failed\n");
        return false;
    }
    // Lines look like: mtd3: 00100000 00020000 "u-boot env"
    for_each_field(text, "\n", [&](std::string_view line) {
        std::string_view rest = line;
        std::string_view cols[3];
        // Splits off the device, size and erase-size columns; rest keeps what follows them.
        for (auto &c : cols) {
            const size_t s = rest.find_first_not_of(" \t");
            if (s == std::string_view::npos) return false;
            rest.remove_prefix(s);
            const size_t e = rest.find_first_of(" \t");
            c = rest.substr(0, e);
            rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
        }
        if (cols[0] != key) return false;
        // The name is the rest of the line: a quoted name may hold blanks.
        std::string nm(rest);
        // Double quotes are removed, so the example line above gives u-boot env.
        str_del_chr(str_trim(nm.data()), '"');
        str_safecopy_trunc(out, size, nm.c_str());
        return true;
    });
    // Empty when no line matched.
    return out[0] != '\0';
}

bool cmdline_part_name(const char *name, char *out, size_t size) {
    PL_LOG(LOG2_VERB, kTag, "/proc/cmdline ==>\n");
    // Only the first pattern found in name is used: the body returns inside the loop.
    for (const char *pattern : {"/mmcblk1p", "/bml"}) {
        const char *hit = strstr(name, pattern);
        if (hit == nullptr) continue;
        const char *num = hit + strlen(pattern);
        long n = 0;
        size_t digits = 0;
        // At most nine digits are read, so n stays far inside the range of long; partition numbers
        // count from 1. Example: "/dev/mmcblk1p3" gives n 3 and idx 2.
        for (; num[digits] >= '0' && num[digits] <= '9' && digits < 9; ++digits)
            n = n * 10 + (num[digits] - '0');
        const long idx = digits ? n - 1 : -1;
        PL_LOG(LOG2_VERB, kTag, "/proc/cmdline idx=[%d]\n", static_cast<int>(idx));
        // No digits, or partition number 0, give idx -1 and no lookup.
        if (idx < 0) return false;
        std::string text;
        if (!read_file("/proc/cmdline", text)) {
            PL_LOG(LOG2_VERB, kTag, "open /proc/cmdline failed\n");
            return false;
        }
        PL_LOG(LOG2_VERB, kTag, "/proc/cmdline 1==>\n");
        // Only the first "mtdparts=" is used, up to the next blank or line end.
        const size_t at = text.find("mtdparts=");
        if (at == std::string::npos) return false;
        std::string_view parts(text);
        parts.remove_prefix(at + 9);
        parts = parts.substr(0, parts.find_first_of(" \t\r\n"));
        long i = 0;
        // Items are counted from 0 along the comma list; the name is the text between the first
        // '(' and the next ')'. Example: "mtdparts=nand:1m(boot),2m(env),-(data)" with idx 2 gives
        // "data".
        for_each_field(parts, ",", [&](std::string_view item) {
            if (i++ != idx) return false;
            const size_t open = item.find('(');
            const size_t close = item.find(')', open == std::string_view::npos ? 0 : open);
            if (open != std::string_view::npos && close != std::string_view::npos) {
                const std::string nm(item.substr(open + 1, close - open - 1));
                str_safecopy_trunc(out, size, nm.c_str());
            }
            // The item at idx stops the walk even without a parenthesized name, leaving out empty.
            return true;
        });
        return out[0] != '\0';
    }
    return false;
}

// The value of key among the key=value lines of a release file, without enclosing quotes.
bool release_value(const char *file, const char *key, char *out, size_t size) {
    std::string text;
    if (!read_file(file, text)) return false;
    char val[256];
    if (str_get_kv_val_unquote(text.c_str(), "\r\n", '=', key, val, sizeof val) != 0) return false;
    str_trim(val);
    // A key with a blank value counts as missing, so the caller tries the next source.
    if (val[0] == '\0') return false;
    str_safecopy_trunc(out, size, val);
    return true;
}

// "unkown linux" unless a release file names the distribution.
void make_distro(char *out, size_t size) {
    // Sources are tried in order; the first one giving a non-empty text wins.
    if (release_value("/etc/lsb-release", "DISTRIB_DESCRIPTION", out, size)) return;
    std::string text;
    if (read_file("/etc/redhat-release", text)) {
        // The whole file is taken, truncated to size, then trimmed; a blank file falls through.
        str_safecopy_trunc(out, size, text.c_str());
        str_trim(out);
        if (out[0] != '\0') return;
    }
    // Systems without either file still describe themselves here.
    if (release_value("/etc/os-release", "PRETTY_NAME", out, size)) return;
    str_safecopy(out, size, "unkown linux");
}

}  // namespace

int os_get_info(char *out, size_t size) {
    utsname u{};
    // A failing uname returns before out is written.
    if (uname(&u) != 0) {
        PL_LOG(LOG2_DBG | uint32_t{LOG2_F_ERRNO}, kTag, "uname error: ");
        return -1;
    }
    // os_distro_name may read the release files on its first call; the joined text is truncated to
    // size.
    str_sprintf_s2(out, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version,
                   u.machine, os_distro_name());
    return 0;
}

const char *os_distro_name() {
    sys_state &s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Fast path once the text is final.
        if (s.distro_made) return s.distro;
    }
    // Built without the lock: make_distro reads files through sys_path, which takes the same
    // non-recursive mutex, so holding it here would deadlock.
    char buf[sizeof s.distro];
    make_distro(buf, sizeof buf);
    std::lock_guard<std::mutex> g(s.lock);
    // Two threads may both build the text; the first to get here stores it and later copies are
    // dropped, so every caller sees the same text.
    if (!s.distro_made) {
        memcpy(s.distro, buf, sizeof buf);
        s.distro_made = true;
    }
    // The pointer stays valid for the life of the process; its content is rebuilt only after
    // os_sysinfo_set_root.
    return s.distro;
}

const char *os_get_info_once() {
    sys_state &s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.info_made) return s.info;
    }
    // Built outside the lock for the same reason: os_get_info calls os_distro_name, which takes
    // the lock.
    char buf[sizeof s.info];
    // Emptied first so a failing uname leaves an empty text rather than stack bytes.
    buf[0] = '\0';
    os_get_info(buf, sizeof buf);
    str_trim(buf);
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.info_made) {
        memcpy(s.info, buf, sizeof buf);
        s.info_made = true;
    }
    return s.info;
}

const char *os_get_arch() {
    sys_state &s = state();
    // Held for the whole build: uname does not touch the lock, so there is no deadlock here.
    std::lock_guard<std::mutex> g(s.lock);
    if (s.arch_made) return s.arch;
    utsname u{};
    if (uname(&u) != 0) {
        PL_LOG(LOG2_DBG | uint32_t{LOG2_F_ERRNO}, kTag, "uname error: ");
        str_safecopy(s.arch, sizeof s.arch, "unkown");
    } else if (pl_glob_match("i??6", u.machine, 0, 0)) {
        str_safecopy(s.arch, sizeof s.arch, "x86");
    } else {
        // Other machine names are kept, truncated to 15 characters.
        str_safecopy_trunc(s.arch, sizeof s.arch, u.machine);
    }
    s.arch_made = true;
    return s.arch;
}

const char *os_fs_type(uint32_t magic) {
    for (const fs_name &f : kFsNames) {
        if (f.magic == magic) return f.name;
    }
    // Numbers outside the table are logged in hex.
    PL_LOG(LOG2_VERB, kTag, "unkown fs_type=0x%x\n", magic);
    return "UNKOWN";
}

char *os_path_existing_parent(const char *path, char *out, size_t size) {
    // A path that does not fit out returns at once, without the search.
    if (str_safecopy(out, size, path) != 0) return out;
    const bool absolute = out[0] == '/';
    // Removes trailing separators but never reduces a lone "/".
    auto drop_tail = [out] {
        while (strlen(out) > 1 && path_has_sep_tail(out)) path_del_sep_tail(out);
    };
    drop_tail();
    // Climbs only while the name is missing (ENOENT); any other error, such as a denied
    // permission, stops at that name.
    while (out[0] != '\0' && access(out, F_OK) != 0 && errno == ENOENT) {
        // A single component has no parent left, so it becomes empty. Example: "/a/b/c/" with only
        // "/a" existing goes "/a/b/c", "/a/b", then stops at "/a".
        if (path_is_bare_name(out)) {
            out[0] = '\0';
        } else {
            path_cut_name(out);
            drop_tail();
        }
    }
    // Example: a relative "x/y" of which nothing exists goes "x/y", "x", "" and ends as ".".
    if (out[0] == '\0') str_safecopy(out, size, absolute ? "/" : ".");
    return out;
}

int os_path_mount_point(const char *path, char *out, size_t size) {
    std::string dir, device;
    if (!mount_of(path, dir, device)) return -1;
    // -1 also when the mount directory does not fit out.
    return str_safecopy(out, size, dir.c_str()) == 0 ? 0 : -1;
}

int get_popen_val(const char *path, os_vol_info *out) {
    char existing[PATH_WORK_SIZE];
    // Starting from the nearest existing ancestor lets a path yet to be created report the volume
    // it will land on.
    os_path_existing_parent(path, existing, sizeof existing);
    if (existing[0] == '\0') return -1;
    std::string dir, device;
    if (!mount_of(existing, dir, device)) return -1;
    struct statfs sf {};
    // The mount directory is asked, so the numbers describe the whole volume.
    if (statfs(dir.c_str(), &sf) != 0) return -1;
    *out = {};
    // Block counts times block size in 64 bits. Example: f_bsize 4096 and f_blocks 1000 give total
    // 4096000.
    const auto bsize = static_cast<uint64_t>(sf.f_bsize);
    out->avail = bsize * sf.f_bavail;
    out->free = bsize * sf.f_bfree;
    out->total = bsize * sf.f_blocks;
    // A file system reporting no name limit is given 255.
    out->max_name_len = sf.f_namelen ? static_cast<uint32_t>(sf.f_namelen) : 255;
    str_safecopy(out->fs_type, sizeof out->fs_type, os_fs_type(static_cast<uint32_t>(sf.f_type)));
    // Only a device file can carry a label; "tmpfs", "overlay" and the like cannot.
    if (device[0] == '/') blkid_label(device, out->label, sizeof out->label);
    return 0;
}

int os_statvfs(const char *path, os_statvfs_rec *out) {
    struct statvfs v {};
    const int r = statvfs(path, &v);
    // out is left untouched when statvfs fails; its -1 and errno go to the caller.
    if (r != 0) return r;
    out->bsize = v.f_bsize;
    out->frsize = v.f_frsize;
    out->blocks = v.f_blocks;
    out->bfree = v.f_bfree;
    out->bavail = v.f_bavail;
    out->files = v.f_files;
    out->ffree = v.f_ffree;
    out->favail = v.f_favail;
    out->fsid = v.f_fsid;
    out->flag = v.f_flag;
    out->namemax = v.f_namemax;
    return r;
}

char *os_dev_get_model(int fd, char *out, size_t size, const char *path) {
    // Nothing is written when there is no room even for a terminator.
    if (out == nullptr || size == 0) return out;
    out[0] = '\0';
    // Names are matched exactly, so "/dev/ram0" goes to the probes.
    if (path != nullptr && (strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 ||
                            strcmp(path, "/dev/ram") == 0)) {
        str_safecopy_trunc(out, size, "PhysicalMemory");
        return out;
    }
    // A null path becomes "", so the name-based probes find nothing to match.
    return os_dev_get_model_imp(fd, out, size, path != nullptr ? path : "");
}

char *os_dev_get_model_imp(int fd, char *out, size_t size, const char *name) {
    if (out == nullptr || size == 0) return out;
    // Probes run in order and the first that answers wins; out is reset between them because a
    // failed probe may leave partial text.
    out[0] = '\0';
    PL_LOG(LOG2_VERB, kTag, "fd=%d name=%s\n", fd, name);
    // The first two probes ask the device through fd; the rest use only the name.
    if (ata_identify(fd, out, size)) return out;
    out[0] = '\0';
    if (scsi_query_product_info(fd, out, size)) return out;
    out[0] = '\0';
    if (sysfs_model(name, out, size)) return out;
    out[0] = '\0';
    if (mtd_name(name, out, size)) return out;
    out[0] = '\0';
    // The last probe's text is returned as it is, empty when nothing answered.
    cmdline_part_name(name, out, size);
    return out;
}

int os_dev_get_mount(const char *device, const char *field_name, char *out, size_t size) {
    // Only these two field names are accepted; any other returns -1 before the table is opened.
    const bool want_dir = strcmp(field_name, "mnt_dir") == 0;
    if (!want_dir && strcmp(field_name, "mnt_type") != 0) return -1;
    int r = -1;
    const bool opened = for_each_mount([&](const mntent &e) {
        // Compared by exact name, so a symlink to the device does not match its table entry.
        if (strcmp(e.mnt_fsname, device) != 0) return false;
        // The first matching entry decides; a text that does not fit out gives -1.
        r = str_safecopy(out, size, want_dir ? e.mnt_dir : e.mnt_type) == 0 ? 0 : -1;
        return true;
    });
    // Only a mount table that cannot be opened is logged; a device without entry gives -1
    // silently.
    if (!opened) {
        PL_LOG(LOG2_ERR, kTag, "setmntent failed\n");
        return -1;
    }
    return r;
}

char *os_dev_sysfs_attr(const char *device, const char *attr) {
    // Only the base name of device is used. Example: "/dev/sda" with "model" reads
    // "/sys/block/sda/device/model" below the root prefix.
    const std::string rel = std::string("/sys/block/") + path_get_name(device) + "/device/" + attr;
    const std::string p = sys_path(rel.c_str());
    FILE *f = fopen(p.c_str(), "re");
    if (f == nullptr) return nullptr;
    char line[256];
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // An empty file gives an empty new text, not null.
    if (!got) line[0] = '\0';
    return os_strdup(str_trim(line));
}

int os_is_root() {
    // The effective user id counts, so a setuid-root program is root here.
    return geteuid() == 0 ? 1 : 0;
}

int os_hibernate_disable() {
    return 0;
}

int os_hibernate_enable() {
    return 0;
}

void os_sysinfo_set_root(const char *prefix) {
    sys_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The flags are cleared so the next calls rebuild their texts from the new root.
    s.root = prefix != nullptr ? prefix : "";
    s.distro_made = s.info_made = s.arch_made = false;
}

void os_sysinfo_set_ioctl(os_ioctl_fn fn) {
    // Null restores default_ioctl, so g_ioctl never holds null.
    g_ioctl.store(fn != nullptr ? fn : default_ioctl);
}
