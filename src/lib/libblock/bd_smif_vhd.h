// The data of a dynamic VHD read by the libyal image driver itself, once libvhdi has opened
// the image: libvhdi looks every 512-byte sector up in a list of its block, one by one, and
// reads it on its own (20 times slower than qemu-img on a 1 GiB image); here a block is one
// positioned read, its sector bitmap applied as libvhdi applies it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_smif_chk.h"

struct os_file;
struct smif_vhd;

// The reader of a dynamic VHD of media bytes in file (the caller's, which outlives the reader)
// laid out as g says: what smif_check_image found in the same open file. 0 with *out set; 1
// when the layout is not one this reader takes (a block size that is no power of two from 512
// bytes to 256 MiB, a table that does not cover the medium or lies past the end of the file):
// the library reads such images. -1 with err set when the file cannot be read or memory runs
// out.
int smif_vhd_open(os_file *file, const smif_vhd_geometry &g, int64_t media, smif_vhd **out,
                  pl_error *err);
// Reads up to len bytes at offset (below the medium's end): the count, 0 at or past the end,
// -1 with err set (VERR_READ_ERROR; VERR_INVALID_FILE_BODY for a block past the file's end).
int64_t smif_vhd_read(smif_vhd *v, void *buf, size_t len, int64_t offset, pl_error *err);
void smif_vhd_close(smif_vhd *v);
