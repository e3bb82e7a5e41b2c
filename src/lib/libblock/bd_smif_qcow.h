// The data of a qcow image (version 1, 2 or 3) read by the libyal image driver itself, without
// libqcow: libqcow reads a zeroed cluster as the data it once held and a discarded one as the
// bytes at offset 0 of the file, follows entries into the header or past the end of the file,
// crashes on a version 1 compressed entry it does not bound, and refuses images with
// compatible feature bits it does not know, which the format lets a reader pass. Here each L1
// and L2 entry used is checked first. Version 1's tables are those of version 2 with other
// field sizes: an L2 table of its own size, entries that are byte offsets, a compressed
// entry's count in bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_smif_map.h"

struct smif_qcow;

// Opens the reader of the image in file (its read context stays the caller's and outlives the
// reader; the name is copied), laid out as g says: what smif_check_image found in the same
// file through the same read context. 0 with *out set, or -1 with err set: what
// smif_qcow_refuse_unread refuses (the reader refuses it itself), tables that cannot be read,
// memory that runs out.
int smif_qcow_open(const smif_map_file &file, const smif_qcow_geometry &g, smif_qcow **out,
                   pl_error *err);
// Reads up to len bytes at offset: the count (0 at or past the medium's end), or -1 with err
// set: VERR_INVALID_FILE_BODY naming the L1 or L2 entry whose table or cluster (also a
// zeroed one that keeps its cluster) is not aligned, lies past the end of the file or inside
// the header or the image's own tables, whose compressed cluster does not inflate, or that
// sets bit 0 in a version 2 image; VERR_READ_ERROR when the file cannot be read.
int64_t smif_qcow_read(smif_qcow *q, void *buf, size_t len, int64_t offset, pl_error *err);
void smif_qcow_close(smif_qcow *q);
