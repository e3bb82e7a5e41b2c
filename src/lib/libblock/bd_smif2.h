// Backend tables of the libyal image driver: one table of function pointers per image library
// (libvmdk, libvhdi, libewf, libsmraw, libqcow), the list they are registered in, the choice of
// a table by a file name's suffix, and the loading of a table's library when it is first used.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct pl_error;
struct smif_bfio;

// Every handle, file and error object of the five libraries is an intptr_t behind the
// library's own typedef, so one set of slot types serves all of them.
using smif_obj = intptr_t;

enum : int32_t {
    SMIF_KIND_VMDK = 1,
    SMIF_KIND_VHDI = 2,
    SMIF_KIND_EWF = 3,
    SMIF_KIND_SMRAW = 4,
    SMIF_KIND_QCOW = 5,
};

// Values the libraries share (checked against each library's own constants).
constexpr int SMIF_ACCESS_READ = 0x01;
constexpr int SMIF_ACCESS_WRITE = 0x02;
constexpr uint8_t SMIF_EWF_FORMAT_ANY = 0;       // glob: the format the suffix names
constexpr uint8_t SMIF_EWF_FORMAT_ENCASE6 = 6;   // stores MD5 and SHA-1, as ewfacquirestream
constexpr uint8_t SMIF_EWF_FORMAT_SMART = 0x0e;  // ".s01" segments; stores an MD5 only
constexpr uint16_t SMIF_EWF_DEFLATE = 1;
constexpr uint8_t SMIF_EWF_EMPTY_BLOCK = 0x01;  // compression flag: all-zero chunks packed

// One library as the driver sees it. An empty slot is a call the library lacks (or one the
// driver does not make for it); every call takes the library's error object last (null: no
// error wanted) and returns 1 for success, apart from the reads and writes (bytes, -1) and
// close (0, -1). The driver's tables name their library's calls only once smif_backend_load
// has loaded it; kind, name and glob list are there from the start.
struct smif_backend {
    int32_t kind = 0;                 // SMIF_KIND_*
    const char *name = nullptr;       // short name, shown as the device kind ("bd_type=%s")
    const char *glob_list = nullptr;  // ';'-separated wildcard patterns of the names it opens
    const char *(*get_version)() = nullptr;
    int (*error_sprint)(smif_obj *error, char *text, size_t size) = nullptr;
    int (*error_backtrace_sprint)(smif_obj *error, char *text, size_t size) = nullptr;
    int (*handle_initialize)(smif_obj **handle, smif_obj **error) = nullptr;
    int (*handle_free)(smif_obj **handle, smif_obj **error) = nullptr;
    // The segment names of a split image; freed with glob_free.
    int (*glob_smraw)(const char *name, size_t name_len, char ***names, int *count,
                      smif_obj **error) = nullptr;
    int (*glob_ewf)(const char *name, size_t name_len, uint8_t format, char ***names, int *count,
                    smif_obj **error) = nullptr;
    int (*glob_free)(char **names, int count, smif_obj **error) = nullptr;
    int (*open)(smif_obj *handle, const char *name, int access, smif_obj **error) = nullptr;
    int (*open_list)(smif_obj *handle, char *const names[], int count, int access,
                     smif_obj **error) = nullptr;
    int (*open_extent_data_files)(smif_obj *handle, smif_obj **error) = nullptr;
    int (*close)(smif_obj *handle, smif_obj **error) = nullptr;
    int (*set_extent_data_files_path)(smif_obj *handle, const char *path, size_t len,
                                      smif_obj **error) = nullptr;
    int (*get_bytes_per_sector)(smif_obj *handle, uint32_t *bytes, smif_obj **error) = nullptr;
    int (*get_media_size)(smif_obj *handle, uint64_t *size, smif_obj **error) = nullptr;
    ssize_t (*read_buffer_at_offset)(smif_obj *handle, void *buf, size_t len, int64_t offset,
                                     smif_obj **error) = nullptr;
    // Callers write only at the image's running end (see bd_smif.cpp).
    ssize_t (*write_buffer_at_offset)(smif_obj *handle, const void *buf, size_t len, int64_t offset,
                                      smif_obj **error) = nullptr;
    int (*set_media_size)(smif_obj *handle, uint64_t size, smif_obj **error) = nullptr;
    ssize_t (*write_finalize)(smif_obj *handle, smif_obj **error) = nullptr;
    void *reserved_22 = nullptr;
    int (*get_utf8_header_value)(smif_obj *handle, const uint8_t *id, size_t id_len, uint8_t *value,
                                 size_t value_size, smif_obj **error) = nullptr;
    int (*set_utf8_header_value)(smif_obj *handle, const uint8_t *id, size_t id_len,
                                 const uint8_t *value, size_t value_len,
                                 smif_obj **error) = nullptr;
    int (*get_utf8_hash_value)(smif_obj *handle, const uint8_t *id, size_t id_len, uint8_t *value,
                               size_t value_size, smif_obj **error) = nullptr;
    int (*set_utf8_hash_value)(smif_obj *handle, const uint8_t *id, size_t id_len,
                               const uint8_t *value, size_t value_len, smif_obj **error) = nullptr;
    int (*set_maximum_segment_size)(smif_obj *handle, uint64_t size, smif_obj **error) = nullptr;
    int (*get_offset)(smif_obj *handle, int64_t *offset, smif_obj **error) = nullptr;
    void *reserved_29 = nullptr;
    int (*set_bytes_per_sector)(smif_obj *handle, uint32_t bytes, smif_obj **error) = nullptr;
    int (*set_compression_method)(smif_obj *handle, uint16_t method, smif_obj **error) = nullptr;
    int (*set_compression_values)(smif_obj *handle, int8_t level, uint8_t flags,
                                  smif_obj **error) = nullptr;
    // Beyond the 33 slots above: releasing an error object; the image format a new EWF image
    // is written in (the older libewf defaults to one that has no place for SHA-1); the
    // sector ranges whose EWF chunks failed their checksum (libewf reads them as zeros and
    // reports success).
    void (*error_free)(smif_obj **error) = nullptr;
    int (*set_format)(smif_obj *handle, uint8_t format, smif_obj **error) = nullptr;
    int (*get_number_of_checksum_errors)(smif_obj *handle, uint32_t *count,
                                         smif_obj **error) = nullptr;
    int (*get_checksum_error)(smif_obj *handle, uint32_t index, uint64_t *start_sector,
                              uint64_t *sectors, smif_obj **error) = nullptr;
    // EWF writing: sectors the image holds without having read them from the medium (its list
    // of acquiry errors, which ewfinfo shows).
    int (*append_acquiry_error)(smif_obj *handle, uint64_t start_sector, uint64_t sectors,
                                smif_obj **error) = nullptr;
    // EWF reading: that list as an image keeps it (sectors its maker filled without reading
    // them), the bytes of a chunk, and adding sectors to the checksum errors above (a chunk the
    // driver could not read at all).
    int (*get_number_of_acquiry_errors)(smif_obj *handle, uint32_t *count,
                                        smif_obj **error) = nullptr;
    int (*get_acquiry_error)(smif_obj *handle, uint32_t index, uint64_t *start_sector,
                             uint64_t *sectors, smif_obj **error) = nullptr;
    int (*get_chunk_size)(smif_obj *handle, uint32_t *size, smif_obj **error) = nullptr;
    int (*append_checksum_error)(smif_obj *handle, uint64_t start_sector, uint64_t sectors,
                                 smif_obj **error) = nullptr;
    // EWF: 1 when sections the segment files need are missing or damaged (a file cut short
    // opens as an empty medium), 0 when not (ewfverify fails the first).
    int (*segment_files_corrupted)(smif_obj *handle, smif_obj **error) = nullptr;
    // Reading through the driver's own file I/O handles (bd_smif_io.h): the image's file, or
    // (EWF and split raw) a pool of them, one entry a segment.
    int (*open_file_io_handle)(smif_obj *handle, smif_obj *file_io, int access,
                               smif_obj **error) = nullptr;
    int (*open_file_io_pool)(smif_obj *handle, smif_obj *pool, int access,
                             smif_obj **error) = nullptr;
    // VMDK: the extents the descriptor names, the file name of one ("" for an extent that
    // has no file), and the pool of their files, entry i for extent i.
    int (*get_number_of_extents)(smif_obj *handle, int *count, smif_obj **error) = nullptr;
    int (*get_extent_file)(smif_obj *handle, int index, char *name, size_t size,
                           smif_obj **error) = nullptr;
    int (*open_extent_data_files_file_io_pool)(smif_obj *handle, smif_obj *pool,
                                               smif_obj **error) = nullptr;
    // After the open: 1 when the image holds only changes to another image (a VMDK child, a
    // differencing VHD or VHDX), with text naming that parent; 0 when not; -1 on failure.
    int (*needs_parent)(smif_obj *handle, char *text, size_t size, smif_obj **error) = nullptr;
    // The libbfio the library reads the driver's file I/O handles through (bd_smif_io.h): a
    // handle works only with the copy of libbfio that made it, and libvhdi and libqcow each
    // carry a copy of their own. Null for a library that is given no such handles.
    const smif_bfio *bfio = nullptr;
};

// Registered backends, tried from the last added to the first.
constexpr int SMIF_MAX_BACKENDS = 8;
struct smif_backend_list {
    const smif_backend *items[SMIF_MAX_BACKENDS];
    int count;
};

// Appends a table: 0, or -1 when the list is full or the table is null.
int smif_add_backend(smif_backend_list *list, const smif_backend *backend);
// The table whose glob list matches path (';' separating patterns, letters compared without
// case), trying the tables from the last added to the first; null when none matches.
const smif_backend *smif_find_backend(const smif_backend_list *list, const char *path);
// Every table's glob list joined with ';' into out (size bytes): 0, or -1 when it does not fit
// (out is "" then).
int smif_glob_list(const smif_backend_list *list, char *out, size_t size);

// The driver's list, filled on the first call with vmdk, vhdi, ewf, smraw and qcow; null when
// that start-up failed. Thread-safe. No library is loaded here.
const smif_backend_list *libyal_smif_init();

// Makes b, one of the driver's tables, ready for calls: loads its library on the first call
// (its version logged at verbose level) and binds every function the table and the driver use.
// Thread-safe; a library that failed to load is not tried again. 0, or -1 with errp saying
// which library could not be loaded or lacks which function.
int smif_backend_load(const smif_backend *b, pl_error *errp);
