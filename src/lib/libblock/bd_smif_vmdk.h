// A VMDK read by the libyal image driver itself, without libvmdk: libvmdk reads a zeroed grain
// (grain table entry 1) as the sectors at the start of the file, a flat extent from its
// descriptor's offset taken as bytes instead of sectors, and a NOACCESS extent as data, and
// refuses descriptors that qemu reads. Here the descriptor's extent lines are read, flat
// extents at offset x 512, sparse extents through their grain directory and tables, their
// grains compressed as the header's compression method says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libpal/comm/verrmsg.h"

struct smif_vmdk;

struct os_file;
struct os_stat;

// Finds the file of an extent that a descriptor line names (its name decoded to UTF-8): 0 with
// *path set and *file the file already open, or null to open path, which is then opened only
// while it is the file *judged describes (os_file_open_judged, no link followed); -1 with err
// set (a file not found, a name that may not be read).
using smif_vmdk_resolve_fn = int (*)(void *ctx, const std::string &name, std::string *path,
                                     os_file **file, struct os_stat *judged, pl_error *err);

// Opens the reader of the VMDK whose descriptor is in file, the open file of path (a
// descriptor file, or a sparse extent that holds its own; the caller's, which outlives the
// reader). Every descriptor is read here, as qemu reads them: blank lines, comments and
// indents of blanks or tabs pass; the extent names are decoded from the descriptor's
// "encoding" (UTF-8, windows-1252 and ISO-8859-1; an ASCII name in any). A sparse extent that
// holds its one extent line's descriptor is its own extent, whatever name the line gives it;
// the other names go through resolve(ctx, ...). A NOACCESS extent reads as zeros, said once at
// the level a run shows by default. 0 with *out and *media (the medium's bytes) set; -1 with
// err set when it must not be read: a descriptor this reader cannot take, an extent kind it
// does not read, a differencing image (its parent is not read) or a name in an encoding it
// does not decode (VERR_NOT_SUPPORTED), a flat extent shorter than its descriptor line says, a
// sparse extent whose header or grain directory is out of bounds, no extent
// (VERR_INVALID_FILE_BODY), one whose header smif_vmdk_check_header refuses
// (VERR_NOT_SUPPORTED), a file that cannot be read, resolve's error.
int smif_vmdk_open(os_file *file, const char *path, bool embedded, smif_vmdk_resolve_fn resolve,
                   void *ctx, smif_vmdk **out, int64_t *media, pl_error *err);
// Reads up to len bytes at offset: the count (0 at or past the medium's end), or -1 with err
// set: VERR_INVALID_FILE_BODY naming the extent and the grain table or grain that lies past
// the end of its file, or whose compressed data do not inflate; VERR_READ_ERROR when a file
// cannot be read.
int64_t smif_vmdk_read(smif_vmdk *v, void *buf, size_t len, int64_t offset, pl_error *err);
void smif_vmdk_close(smif_vmdk *v);
