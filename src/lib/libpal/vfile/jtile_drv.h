// The built-in drivers of the virtual files, one source file each; private to libpal/vfile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/vfile/jtile.h"

struct os_file;

// The records of the built-in driver ids (jtile_get_drv), and the standard streams' driver.
extern const jtile_drv jtile_drv_os_file;   // 0: platform files (object: os_file)
extern const jtile_drv jtile_drv_mem_text;  // 1: a copy of a text
extern const jtile_drv jtile_drv_tmp;       // 2: a temporary file of the system library
extern const jtile_drv jtile_drv_cmd;       // 3: the output of a shell command
extern const jtile_drv jtile_drv_fd;        // 4: a descriptor (object: descriptor + 1)
// The standard streams over the platform's standard handles (object: index 0-2 plus one). It
// looks the platform handle up on every call, since the platform may close and reopen its
// standard handles under a live virtual handle; without one the call fails with EBADF.
extern const jtile_drv jtile_drv_std;

// The descriptor of a driver-4 object.
int jtile_fd_of(void *obj);
// The platform handle of a standard-stream object, null (errno EBADF) while there is none.
os_file *jtile_std_file(void *obj);

// Reading of an in-memory text, shared by the text and command-output drivers: their objects
// start with this record.
struct jtile_mem_text {
    char *text;
    size_t pos;
    size_t len;
};
int64_t jtile_mem_size(void *obj);
int64_t jtile_mem_seek(void *obj, int64_t offset, int whence);
int64_t jtile_mem_read(void *obj, void *buf, size_t len);
