// Size types, device kinds, valid sector sizes and the parsed device information.
#include "libblock/block.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

const char *bd_size_type_name(int32_t size_type) {
    switch (size_type) {
        case BLOCK_SIZE_FIXED:
            return "fixed size type";
        case BLOCK_SIZE_EXTENSIBLE:
            return "extensible size type";
        case BLOCK_SIZE_UNLIMITED:
            return "unlimited size type";
        default:
            return "error size type";
    }
}

const char *bd_dev_kind(int32_t type, int32_t *size_type) {
    int32_t st = BLOCK_SIZE_UNLIMITED;
    const char *kind = "file";
    switch (type & 0xff) {
        case 2:
            st = BLOCK_SIZE_EXTENSIBLE;
            break;
        case 3:
            kind = "dev";
            break;
        case 5:
            kind = "disk";
            st = BLOCK_SIZE_FIXED;
            break;
        case 6:
            kind = "bdev";
            st = BLOCK_SIZE_FIXED;
            break;
        default:
            break;
    }
    if (size_type) *size_type = st;
    return kind;
}

bool bd_sector_size_valid(int64_t sector_size) {
    return sector_size == 512 || sector_size == 1024 || sector_size == 2048 || sector_size == 4096;
}

void bd_dev_info_from_drv_info(const os_file_info *drv, int64_t vol_start, bd_dev_info *out) {
    std::memset(out, 0, sizeof(*out));
    out->type = drv->type;
    bd_dev_kind(drv->type, &out->size_type);
    out->size_type_name = bd_size_type_name(out->size_type);
    out->sector_size = bd_sector_size_valid(drv->sector_size) ? drv->sector_size : 512;
    out->vol_start = vol_start;
    out->size = drv->size;
    out->offset = drv->offset;
    // The driver's text need not be terminated: read no further than its field.
    const std::string_view text(drv->text, os_strnlen(drv->text, sizeof(drv->text)));
    constexpr std::string_view kTypePrefix = "bd_type=";
    if (text.starts_with(kTypePrefix)) {
        const std::string_view name = text.substr(kTypePrefix.size());
        str_safecopy_n(out->kind, sizeof(out->kind), name.data(),
                       std::min(name.size(), sizeof(out->kind) - 1));
        return;
    }
    str_safecopy(out->kind, sizeof(out->kind), bd_dev_kind(drv->type, nullptr));
    if ((drv->type & 0xff) != 6)
        str_safecopy_n(out->info, sizeof(out->info), text.data(),
                       std::min(text.size(), sizeof(out->info) - 1));
}
