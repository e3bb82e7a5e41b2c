// Partition tables read through the block layer: the table source over an open device, the
// partitions of an open device or of a name, and the byte range of one partition.
#pragma once

#include "libblock/block.h"
#include "libpart/libpart.h"

// The table source over an open device: its bytes through bd_pread_buf, relative to its
// window (none yet while the device is being opened: the whole device), failures in its error
// record. The source lives as long as the device.
libpart_src bd_part_src(bd_dev *dev);
// Fills list (released with libpart_free) from the tables of an open device, read through it;
// a "kmem" device holds no table and is one volume. 0, or -1 when the device's information
// cannot be queried or it is smaller than one sector, or -2 when a reader's read fails; err
// (LIBPART_ERR_SIZE bytes, may be null) then holds the reason and list is empty.
int bd_part_get(bd_dev *dev, libpart_list *list, char *err);
// The partition the tables of an open device number vol_idx (libpart_entry.number): its range
// in bytes, its kind and the device's size. 0, or -1 with err filled: bd_part_get failed, or
// libpart_vol_range's reason (no such number, or an entry that is no partition).
int bd_part_vol(bd_dev *dev, int vol_idx, bd_partition *out, char *err);

// Opens path read-only with image probing and fills list as bd_part_get does. 0; -1 when the
// device cannot be opened or queried or is smaller than one sector; -2 when a reader's read
// fails. On failure err (LIBPART_ERR_SIZE bytes, may be null) holds the reason and list is
// empty.
int libpart_get(const char *path, libpart_list *list, char *err);
// The byte range of the partition the tables of path number vol_idx. 0, or -1 with err
// filled: libpart_get failed, or libpart_vol_range's reason.
int libpart_get_vol(const char *path, int vol_idx, bd_volume *out, char *err);
