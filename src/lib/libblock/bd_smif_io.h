// File I/O handles the libyal libraries read images through: libbfio handles over local
// files of our own, and pools of them for the extents of a VMDK.
#pragma once

#include <libbfio.h>

#include <cstdint>

#include "libblock/bd_smif2.h"

struct os_file;
struct os_stat;

// Every libbfio call of the driver is made here, through the libbfio of the library that
// reads the handle: libqcow and libvhdi each carry a copy of their own (loaded apart, each
// calls its own), libvmdk calls the shared one. The table is bound with the library's other
// functions (smif_backend_load).
struct smif_bfio {
    decltype(&libbfio_handle_initialize) handle_initialize;
    decltype(&libbfio_handle_free) handle_free;
    decltype(&libbfio_pool_initialize) pool_initialize;
    decltype(&libbfio_pool_append_handle) pool_append_handle;
    decltype(&libbfio_pool_free) pool_free;
};

enum : uint32_t {
    // Reads past the end of the file give zeros and the handle reports a size without end, as
    // if the file went on in zeros: a reader of a file cut short then sees what qemu-img
    // sees, instead of the library copying a whole cluster out of a buffer it filled short.
    SMIF_IO_ZEROS_PAST_END = 1,
};

// A handle over the local file path (read only, positioned reads; the library opens and
// closes it). With file, the handle reads that open file of path instead (the caller's, which
// outlives the handle): the library then reads the file that the caller checked, also when
// another file has taken its name since. 0, or -1 when memory runs out. Released with
// smif_io_handle_free.
int smif_io_handle_new(const smif_bfio *bfio, const char *path, os_file *file, uint32_t flags,
                       smif_obj **handle);
void smif_io_handle_free(const smif_bfio *bfio, smif_obj **handle);

// An empty pool, filled by smif_io_pool_append; bounded, it keeps a bounded number of its
// files open at once, else all it opened. 0, or -1 when memory runs out.
int smif_io_pool_new(const smif_bfio *bfio, bool bounded, smif_obj **pool);
// A new handle over path (or over file, as smif_io_handle_new takes it) as the pool's next
// entry, which the pool owns. With judged (the status of path's file when the caller judged
// it), each open of path reads that very file or fails: never another one that took its name
// since, never through a link unless follow, never waiting on a FIFO (os_file_open_judged).
// 0, or -1.
int smif_io_pool_append(const smif_bfio *bfio, smif_obj *pool, const char *path, os_file *file,
                        const struct os_stat *judged, bool follow);
// Frees the pool and its handles (closing those still open).
void smif_io_pool_free(const smif_bfio *bfio, smif_obj **pool);
