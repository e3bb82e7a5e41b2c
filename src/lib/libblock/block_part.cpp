// Partition tables read through the block layer: the reader callback over an open device, and
// the partition list and ranges of a device by name.
#include "libblock/block_part.h"

#include "libblock/block_drv.h"
#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

// The reader callback the table code calls. Offsets arrive unsigned, so one above INT64_MAX could
// not be passed to bd_pread_buf as a signed offset; it fails with -1 before any read.
int64_t part_pread(void *dev, void *buf, size_t len, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    return bd_pread_buf(static_cast<bd_dev *>(dev), buf, len, static_cast<int64_t>(offset));
}

// err may be null; text longer than LIBPART_ERR_SIZE bytes is cut to fit.
void set_err(char *err, const char *text) {
    if (err) str_safecopy_trunc(err, LIBPART_ERR_SIZE, text);
}

}  // namespace

// The source keeps the device pointer and its error record, so it can be used only while dev stays
// open.
libpart_src bd_part_src(bd_dev *dev) {
    return libpart_src{part_pread, dev, &dev->err};
}

int bd_part_get(bd_dev *dev, libpart_list *list, char *err) {
    *list = {};
    set_err(err, "");
    bd_dev_info info{};
    if (bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)) < 0) {
        set_err(err, bd_last_errstr(dev));
        return -1;
    }
    list->sector_bytes = static_cast<uint32_t>(info.sector_size);
    // A size of 0 or below is stored as 0: casting -1 straight to uint64_t would give 2^64-1.
    list->size = info.size > 0 ? static_cast<uint64_t>(info.size) : 0;
    str_safecopy_trunc(list->dev_kind, sizeof(list->dev_kind), info.kind);
    const libpart_src src = bd_part_src(dev);
    // A kmem disk holds no data: there is no table to read.
    return libpart_read_list(&src, list, bd_dev_drv_type(dev) != BD_DRV_KMEM, err);
}

// Each step runs only when the one before returned 0, and the list is freed on every path. Any
// non-zero result, the -2 of a failed read included, comes back as -1; out is written only on
// success.
int bd_part_vol(bd_dev *dev, int vol_idx, bd_partition *out, char *err) {
    libpart_list list{};
    int64_t start = 0, size = 0;
    int r = bd_part_get(dev, &list, err);
    if (r == 0) r = libpart_vol_range(&list, vol_idx, &start, &size, err);
    if (r == 0)
        *out = bd_partition{vol_idx, list.kind_name, list.from_backup,
                            start,   size,           static_cast<int64_t>(list.size)};
    libpart_free(&list);
    return r != 0 ? -1 : 0;
}

namespace {

// The whole device of path, opened read-only with image probing; null with err filled.
c_ptr<bd_dev, bd_close> open_whole(const char *path, char *err) {
    // The open's own reason lands in open_err and is logged with the path passed through
    // url_safe_hide_fmt before it is copied to err.
    set_err(err, "");
    char open_err[LIBPART_ERR_SIZE] = "";
    c_ptr<bd_dev, bd_close> dev(bd_open(path, BD_OPEN_PROBE | OS_FILE_O_RDONLY, open_err));
    if (!dev) {
        char shown[STR_URL_BUF_SIZE];
        PL_LOG(LOG2_ERR, "part", "open [%s] error: %s",
               url_safe_hide_fmt(path, shown, sizeof(shown)), open_err);
        set_err(err, open_err);
    }
    return dev;
}

}  // namespace

// The list is cleared before the open, so a failed open also leaves it empty; c_ptr closes the
// device when dev leaves scope, after bd_part_get.
int libpart_get(const char *path, libpart_list *list, char *err) {
    *list = {};
    const c_ptr<bd_dev, bd_close> dev = open_whole(path, err);
    return dev ? bd_part_get(dev.get(), list, err) : -1;
}

// out is written only when both the open and bd_part_vol succeed; the device is closed on every
// path.
int libpart_get_vol(const char *path, int vol_idx, bd_volume *out, char *err) {
    const c_ptr<bd_dev, bd_close> dev = open_whole(path, err);
    bd_partition part{};
    if (!dev || bd_part_vol(dev.get(), vol_idx, &part, err) != 0) return -1;
    *out = bd_volume{part.start, part.size};
    return 0;
}
