// Checks of an image's own structures before its libyal library reads it: the checksums and
// bounds that the libraries do not check themselves, and what an image uses that they cannot
// read. Each refusal names the structure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"

// The kind of image the checks found at the start of a file.
enum smif_layout : int32_t {
    SMIF_LAYOUT_OTHER = 0,        // none of those below: the library judges it alone
    SMIF_LAYOUT_QCOW = 1,         // a qcow header ("QFI\xfb")
    SMIF_LAYOUT_VHD = 2,          // a VHD footer ("conectix") at the end or, dynamic, at 0 too
    SMIF_LAYOUT_VHDX = 3,         // a VHDX file identifier ("vhdxfile")
    SMIF_LAYOUT_VMDK_SPARSE = 4,  // a sparse VMDK extent ("KDMV"): it holds its own descriptor
};

// Reads up to len bytes at offset of the image: the count (short only at its end), or -1.
using smif_read_fn = int64_t (*)(void *ctx, void *buf, size_t len, int64_t offset);

// Checks the image of size bytes read through read(ctx, ...) and tells its layout in *layout.
// 0 when the library may read it; -1 with err set when it must not: VERR_INVALID_FILE_HEAD for
// a structure that fails its checksum or its bounds, VERR_NOT_SUPPORTED for what the image
// uses that is not read (a qcow backing file, encryption, incompatible features; a VHDX log
// that was never replayed), VERR_READ_ERROR when the file cannot be read.
int smif_check_image(smif_read_fn read, void *ctx, int64_t size, smif_layout *layout,
                     pl_error *err);

// The checks of one local file (opened for reading and closed again).
int smif_check_file(const char *path, smif_layout *layout, pl_error *err);
