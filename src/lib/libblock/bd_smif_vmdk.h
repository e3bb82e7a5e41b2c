// The data of a VMDK read by the libyal image driver itself, once libvmdk has opened the image
// and its extents: libvmdk reads a zeroed grain (grain table entry 1) as the sectors at the
// start of the file, and a flat extent from its descriptor's offset taken as bytes instead of
// sectors, and a NOACCESS extent as data. Here the descriptor's extent lines are read again,
// flat extents at offset x 512, sparse extents through their grain directory and tables, their
// grains compressed as the header's compression method says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"

struct smif_vmdk;

struct os_file;

// One extent as the driver found it: the name its descriptor line gives ("" for an extent of
// zeros) and the file it is read from: opened by path, or already open (the caller's, which
// outlives the reader: a sparse extent that holds the descriptor).
struct smif_vmdk_file {
    const char *name;
    const char *path;
    os_file *file;  // or null
};

// Opens the reader of the VMDK whose descriptor is in file, the open file of path (a
// descriptor file, or a sparse extent that holds its own; the caller's, which outlives the
// reader), whose extents libvmdk found as files[0] to files[count - 1] in the descriptor's
// order, of media bytes. A NOACCESS extent reads as zeros, said once at the
// level a run shows by default. 0 with *out set; 1 when the image is one this reader leaves to
// the library (an extent kind it does not read, a descriptor it reads otherwise than libvmdk);
// -1 with err set when it must not be read: a flat extent shorter than its descriptor line
// says, a sparse extent whose header or grain directory is out of bounds
// (VERR_INVALID_FILE_BODY), one whose header smif_vmdk_check_header refuses
// (VERR_NOT_SUPPORTED), a file that cannot be read.
int smif_vmdk_open(os_file *file, const char *path, const smif_vmdk_file *files, int count,
                   int64_t media, smif_vmdk **out, pl_error *err);
// Reads up to len bytes at offset: the count (0 at or past the medium's end), or -1 with err
// set: VERR_INVALID_FILE_BODY naming the extent and the grain table or grain that lies past
// the end of its file, or whose compressed data do not inflate; VERR_READ_ERROR when a file
// cannot be read.
int64_t smif_vmdk_read(smif_vmdk *v, void *buf, size_t len, int64_t offset, pl_error *err);
void smif_vmdk_close(smif_vmdk *v);
