// The data of a VHD read by the libyal image driver itself, once libvhdi has opened the image:
// libvhdi looks every 512-byte sector up in a list of its block, one by one, and reads it on
// its own (20 times slower than qemu-img on a 1 GiB image), and sizes the disk by the footer's
// original size, which a resize leaves behind. Here a block is one positioned read, its sector
// bitmap applied as libvhdi applies it, and the disk is as large as the footer's current size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_smif_chk.h"

struct os_file;
struct smif_vhd;

// The reader of a fixed or dynamic VHD in file (the caller's, which outlives the reader) laid
// out as g says: what smif_check_image found in the same open file. 0 with *out set; -1 with
// err set: VERR_INVALID_FILE_HEAD for a dynamic layout that cannot hold the disk (a block size
// that is no power of two from 512 bytes to 256 MiB, a table that does not cover the disk or
// lies past the end of the file), else the file's error or no memory.
int smif_vhd_open(os_file *file, const smif_vhd_geometry &g, smif_vhd **out, pl_error *err);
// Reads up to len bytes at offset (below the medium's end): the count, 0 at or past the end,
// -1 with err set (VERR_READ_ERROR; VERR_INVALID_FILE_BODY for a block past the file's end, or
// bytes of a fixed disk past those before its footer).
int64_t smif_vhd_read(smif_vhd *v, void *buf, size_t len, int64_t offset, pl_error *err);
void smif_vhd_close(smif_vhd *v);

struct smif_vhdx;

// The reader of a VHDX laid out as g says (what smif_check_image found, every block it places
// checked), read through read(ctx, ...) (the context outlives the reader). libvhdi has no part
// in it: it reads only an image whose first header copy is sound. 0 with *out set, or -1 with
// err set (no memory).
int smif_vhdx_open(smif_read_fn read, void *ctx, const smif_vhdx_geometry &g, smif_vhdx **out,
                   pl_error *err);
// Reads up to len bytes at offset: the count (short only at the medium's end, 0 at or past
// it), -1 with err set: VERR_READ_ERROR, or VERR_INVALID_FILE_BODY for a block table entry of
// a state no reader gives data for (a block present in part, which only a differencing image
// has) or a block past the end of the file.
int64_t smif_vhdx_read(smif_vhdx *v, void *buf, size_t len, int64_t offset, pl_error *err);
void smif_vhdx_close(smif_vhdx *v);
