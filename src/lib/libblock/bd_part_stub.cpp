// Stands in for the partition-table reader until it is built: no partition can be chosen.
#include "libblock/block.h"
#include "libpal/string/str_safe.h"

int libpart_get_vol(const char *, int32_t vol_idx, bd_volume *, char *err) {
    str_sprintf_s(err, PL_ERROR_MSG_SIZE, "vol_idx=%d: partition tables are not supported",
                  vol_idx);
    return -1;
}
