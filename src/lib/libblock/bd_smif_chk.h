// Checks of an image's own structures before its libyal library reads it: the checksums and
// bounds that the libraries do not check themselves, and what an image uses that they cannot
// read. Each refusal names the structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libpal/comm/verrmsg.h"

// The kind of image the checks found at the start of a file.
enum smif_layout : int32_t {
    SMIF_LAYOUT_OTHER = 0,        // none of those below: the library judges it alone
    SMIF_LAYOUT_QCOW = 1,         // a qcow header ("QFI\xfb")
    SMIF_LAYOUT_VHD = 2,          // a VHD footer ("conectix") at the end or, dynamic, at 0 too
    SMIF_LAYOUT_VHDX = 3,         // a VHDX file identifier ("vhdxfile")
    SMIF_LAYOUT_VMDK_SPARSE = 4,  // a sparse VMDK extent ("KDMV"): it holds its own descriptor
};

// How large a VHD is and where a dynamic one keeps its blocks, as its checked footer and
// dynamic header say.
struct smif_vhd_geometry {
    uint32_t disk_type;     // 2 fixed, 3 dynamic, 4 differencing
    uint64_t current_size;  // the disk's bytes (the footer's current size)
    uint64_t header_offset;  // the dynamic header (1024 bytes)
    uint64_t table_offset;  // the block allocation table: one big-endian sector number a block
    uint32_t max_entries;   // entries of the table
    uint32_t block_size;    // bytes of data a block holds
};

// Where a qcow image keeps its tables, as its checked header says, and what it uses beyond
// its own clusters (smif_qcow_refuse_unread).
struct smif_qcow_geometry {
    uint32_t version;            // 1, 2 or 3
    uint32_t cluster_bits;       // 9 to 21 (16 in version 1)
    uint32_t l2_bits;            // log2 of an L2 table's entries: 6 to 13 in version 1, else
                                 // cluster_bits - 3 (one table a cluster)
    uint64_t media;              // bytes of the medium
    uint64_t l1_offset;          // the L1 table: cluster-aligned from version 2, the part the
                                 // medium reaches inside the file
    uint32_t l1_size;            // its entries (version 1: those the medium reaches)
    uint64_t refcount_offset;    // the refcount table: cluster-aligned
    uint32_t refcount_clusters;  // its clusters
    uint32_t crypt;              // encryption method, 0 none
    uint64_t backing_offset;     // where the backing file's name is, 0 without one
    uint32_t backing_size;       // the name's bytes
    uint64_t incompatible;       // version 3's incompatible feature bits (0 before)
    uint32_t compression_type;   // version 3's compression type (0 zlib, also before)
    uint32_t extensions;         // offset of the header extensions (version 2 and 3)
};

// Where a VHDX keeps its blocks, as its newest valid header, a valid region table and its
// metadata say, each checked.
struct smif_vhdx_geometry {
    uint64_t media;        // the disk's bytes, at most 64 TiB
    uint64_t block_size;   // bytes of a payload block: a power of two from 1 MiB to 256 MiB
    uint32_t sector_size;  // the logical sector: 512 or 4096
    uint64_t bat_offset;   // the block table: a little-endian entry of 8 bytes a block, and
                           // one for each chunk's sector bitmap after the chunk's blocks
    uint64_t chunk;        // payload blocks a chunk holds
    bool has_parent;       // a differencing image, whose blocks may lie in its parent
    char parent[512];      // the parent's path as its locator names it, printable; "" none
};

// What the checks found.
struct smif_image_info {
    smif_layout layout;
    smif_vhd_geometry vhd;    // SMIF_LAYOUT_VHD only; zero for a fixed disk's table fields
    smif_qcow_geometry qcow;  // SMIF_LAYOUT_QCOW only
    smif_vhdx_geometry vhdx;  // SMIF_LAYOUT_VHDX only
};

// Reads up to len bytes at offset of the image: the count (short only at its end), or -1.
using smif_read_fn = int64_t (*)(void *ctx, void *buf, size_t len, int64_t offset);

// Checks the image of size bytes read through read(ctx, ...) and tells what it found in *info.
// 0 when the library may read it; -1 with err set when it must not: VERR_INVALID_FILE_HEAD for
// a structure that fails its checksum or its bounds (a VHDX region that is not 1 MiB-aligned,
// lies past the end of the file or on another one), VERR_INVALID_FILE_BODY for a VHDX block
// placed outside the file or on its structures, VERR_NOT_SUPPORTED for what the image uses that
// is not read (what smif_qcow_refuse_unread refuses; a sparse VMDK header that
// smif_vmdk_check_header refuses; a VHDX log entry that waits to be replayed, a region of a
// kind not known that the image requires), VERR_READ_ERROR when the file cannot be read. The
// readers of the data take the same read context: what they read is the file checked here.
int smif_check_image(smif_read_fn read, void *ctx, int64_t size, smif_image_info *info,
                     pl_error *err);

// What a reader of the clusters of the qcow image that g describes (read through read(ctx,
// ...), size bytes) cannot read: encryption, a backing file (a name of some bytes), an external
// data file, a compression type other than zlib, extended L2 entries, and incompatible features it
// does not know (named as the image's feature name table names them). Compatible and auto-clear
// feature bits are left alone, as the format allows. 0 when every cluster can be read; -1 with
// err set (VERR_NOT_SUPPORTED naming what the image uses, VERR_READ_ERROR).
int smif_qcow_refuse_unread(const smif_qcow_geometry &g, smif_read_fn read, void *ctx, int64_t size,
                            pl_error *err);

// The first 512 bytes of a sparse VMDK extent (its header, or the footer a stream keeps at its
// end) checked for what its grains' reader must not guess at: a version above 3, flags of the
// high half (those that change how grains lie) that are not known, a compression method other
// than deflate. 0; -1 with err set (VERR_NOT_SUPPORTED) saying why, after "VMDK " + what.
int smif_vmdk_check_header(const uint8_t *h, const char *what, pl_error *err);

// A split raw set as libsmraw's glob found it (names[0] to names[count - 1], numbered
// segments), read as the concatenation of its segments. The glob ends at the first segment
// that is missing, so a later segment of the same set beside the last one found means a gap;
// a segment before the last of another size than the first, or a last one longer than the
// first, means a segment cut short or grown; a segment numbered 0 beside a set named from 1
// means a set named past its first segment. 0 without any; -1 with err set: a gap
// (VERR_FILE_NOT_FOUND) names the missing segment and the first one after it, a segment of
// the wrong size (VERR_INVALID_FILE_BODY) names it and both sizes, a segment 0 left out
// (VERR_INVALID_PARAMETER) names it; VERR_READ_ERROR when a segment cannot be looked at.
int smif_check_split_set(const char *const *names, int count, pl_error *err);

// A name that an image holds (a backing or parent file, an extent) made fit for a message,
// into out (size bytes): its control bytes escaped as in every console and log line
// (str_escape_ctrl), so that a hostile image cannot send terminal sequences to the console of
// whoever reads it. Returns out.
const char *smif_printable_name(std::string_view name, char *out, size_t size);
// The same as a string of its own.
std::string smif_printable_name(std::string_view name);
