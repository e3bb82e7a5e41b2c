// What the platform tells about the machine: system description, architecture, file-system
// types, volume space and label, disk models, mount points and a few switches.
//
// Files under /proc, /sys and /etc are read below a root prefix (empty by default) that
// tests point at fixtures with os_sysinfo_set_root.
#pragma once

#include <cstddef>
#include <cstdint>

// The volume information of a path; the remote server answers with the same fields.
struct os_vol_info {
    uint32_t flags;         // always 0
    uint32_t max_name_len;  // longest file name
    uint64_t avail;         // bytes available to unprivileged users
    uint64_t free;          // free bytes
    uint64_t total;         // size of the volume in bytes
    char fs_type[16];       // os_fs_type name
    char label[256];        // volume label, may be empty
};
static_assert(sizeof(os_vol_info) == 304);

// The statvfs record, field by field as 64-bit numbers.
struct os_statvfs_rec {
    uint64_t bsize;
    uint64_t frsize;
    uint64_t blocks;
    uint64_t bfree;
    uint64_t bavail;
    uint64_t files;
    uint64_t ffree;
    uint64_t favail;
    uint64_t fsid;
    uint64_t flag;
    uint64_t namemax;
};

// "sysname nodename release version machine distribution" from uname. 0, or -1 (logged).
int os_get_info(char *out, size_t size);
// The distribution's description (at most 63 characters), made once: DISTRIB_DESCRIPTION of
// /etc/lsb-release, else /etc/redhat-release, else PRETTY_NAME of /etc/os-release, else
// "unkown linux".
const char *os_distro_name();
// os_get_info made once and trimmed (at most 255 characters).
const char *os_get_info_once();
// uname's machine name, "x86" for i386 to i686; "unkown" when uname fails. Made once.
const char *os_get_arch();
// Name of a statfs file-system magic number; "UNKOWN" for numbers outside the table.
const char *os_fs_type(uint32_t magic);

// The path itself, or its nearest existing ancestor when it does not exist ("/" for an
// absolute path of which nothing exists, "." for a relative one). Returns out.
char *os_path_existing_parent(const char *path, char *out, size_t size);
// The mount directory holding path (which must exist): the first mount-table entry whose
// directory has the same device number. 0, or -1.
int os_path_mount_point(const char *path, char *out, size_t size);
// Space, type and label of the volume holding path (which need not exist yet). The label
// comes from blkid run on the mount's device. 0, or -1.
int get_popen_val(const char *path, os_vol_info *out);
// statvfs of path into out; the result of statvfs.
int os_statvfs(const char *path, os_statvfs_rec *out);

// The model text of the open device fd at path: "PhysicalMemory" for /dev/mem, /dev/pmem and
// /dev/ram, else os_dev_get_model_imp. Returns out.
char *os_dev_get_model(int fd, char *out, size_t size, const char *path);
// ATA identify ("model|serial"), SCSI inquiry ("vendor-product"), the sysfs model, MTD
// partition names; out stays empty when none answers. Returns out.
char *os_dev_get_model_imp(int fd, char *out, size_t size, const char *name);
// Mount directory (field "mnt_dir") or type ("mnt_type") of the first mount entry of device.
// 0, or -1 for another field, no entry, or no readable mount table (logged).
int os_dev_get_mount(const char *device, const char *field, char *out, size_t size);
// The first line, trimmed, of /sys/block/<base name of device>/device/<attr> as a new text
// (os_free, at most 255 characters), or null when it cannot be read.
char *os_dev_sysfs_attr(const char *device, const char *attr);

// 1 when the effective user is root.
int os_is_root();
// Keeping the system awake during a copy: nothing to do on this platform. Return 0.
int os_hibernate_disable();
int os_hibernate_enable();

// ---- For tests -----------------------------------------------------------------------------

// Reads /proc, /sys and /etc below prefix (null or "" for the real root) and forgets the
// texts made once. Call it while no other thread uses these functions.
void os_sysinfo_set_root(const char *prefix);
// Replaces the device requests (ATA identify, SCSI generic) by fn; null restores ioctl.
using os_ioctl_fn = int (*)(int fd, unsigned long request, void *arg);
void os_sysinfo_set_ioctl(os_ioctl_fn fn);
