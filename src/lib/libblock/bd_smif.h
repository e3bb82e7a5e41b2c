// The "smif" block driver: EWF, VMDK, VHD/VHDX, QCOW and split raw images read through the
// libyal libraries, and new EWF images written through libewf with their MD5 and SHA-1.
#pragma once

#include "libblock/block_drv.h"

// The driver's one static record (type BD_DRV_SMIF, name "smif"); the first call also
// registers the library tables (bd_smif2.h). The driver has no exit function.
//
// Names: local paths ending in .e01, .s01, .l01, .ex01, .lx01 (EWF, the first segment),
// .vmdk, .vhd, .vhdx, .qcow, .qcow2, .qcow3, .000 and .001 (split raw, the first part), letters
// in any case. Every format is read; only EWF is written, and only as a new image (create
// flag, no append): the old segment set of the name is removed, segments are named by libewf
// after the name without its suffix (base.E01, base.E02, ...). Query keys of a write:
// "fsize" (bytes the image will hold; the media size, rounded up to whole sectors),
// "pack_level" 0 (default), 1 or 2, and the case keys "case_number", "evidence_number",
// "description", "examiner", "ewf_notes", "acquiry_os_ver", "acquiry_soft_ver".
//
// Writes go only at the image's running end. BLOCK_FINISH says every expected byte arrived:
// a partial last sector is padded with zeros, and close stores the MD5 and SHA-1 of the
// medium in the image; a close without it stores no digest and warns. The device size of a
// written image is the bytes written so far, so a reopened (new) image reads as empty.
//
// Reads fail with the library's text (-1); an EWF read that touched a chunk libewf could not
// check (missing data, bad checksum; the library gives zeros for it) fails with -254, a CRC
// error. A missing image is "File not found." (-102).
const bd_drv *bdrv_smif_init();
