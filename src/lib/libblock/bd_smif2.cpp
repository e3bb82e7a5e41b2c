// Backend tables of the libyal image driver, one per library, and the list the driver
// chooses from.
#include "libblock/bd_smif2.h"

#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <vector>

#include "libblock/bd_smif_io.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_dlopen.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"

// The slot types above are written for the libraries' intptr_t objects; a library that
// changed its typedefs must fail here, not at run time.
static_assert(std::is_same_v<libewf_handle_t, smif_obj> &&
              std::is_same_v<libewf_error_t, smif_obj>);
// Each library's handle and error types must be the very type the table slots take, so that the
// functions os_dl_load binds can be stored in those slots and called through them as they are.
static_assert(std::is_same_v<libvmdk_handle_t, smif_obj> &&
              std::is_same_v<libvhdi_file_t, smif_obj>);
static_assert(std::is_same_v<libqcow_file_t, smif_obj> &&
              std::is_same_v<libsmraw_handle_t, smif_obj>);
// Sizes and offsets cross the slots as uint64_t and int64_t, so the libraries' own size and offset
// types must be those same types.
static_assert(std::is_same_v<size64_t, uint64_t> && std::is_same_v<off64_t, int64_t>);
// The driver's access flags must be the libraries' own numbers, so a SMIF_ACCESS_ value can go to
// any of the five open calls without a translation table.
static_assert(int{LIBEWF_OPEN_READ} == SMIF_ACCESS_READ &&
              int{LIBEWF_OPEN_WRITE} == SMIF_ACCESS_WRITE);
static_assert(int{LIBVMDK_OPEN_READ} == SMIF_ACCESS_READ &&
              int{LIBVHDI_OPEN_READ} == SMIF_ACCESS_READ);
static_assert(int{LIBQCOW_OPEN_READ} == SMIF_ACCESS_READ &&
              int{LIBSMRAW_OPEN_READ} == SMIF_ACCESS_READ);
// As with the access flags, these EWF format and compression values must match libewf's numbers,
// so code that uses the SMIF_EWF_ names means the same to libewf.
static_assert(int{LIBEWF_FORMAT_UNKNOWN} == SMIF_EWF_FORMAT_ANY);
static_assert(int{LIBEWF_FORMAT_ENCASE6} == SMIF_EWF_FORMAT_ENCASE6);
static_assert(int{LIBEWF_FORMAT_SMART} == SMIF_EWF_FORMAT_SMART);
static_assert(int{LIBEWF_COMPRESSION_METHOD_DEFLATE} == SMIF_EWF_DEFLATE);
static_assert(int{LIBEWF_COMPRESS_FLAG_USE_EMPTY_BLOCK_COMPRESSION} == SMIF_EWF_EMPTY_BLOCK);

namespace {

// ---- Calls of the libraries beyond the table's slots ------------------------------------
// Made by the driver's own slot functions below; bound with the tables.

struct vmdk_extra {
    // Zero-initialized as a namespace-scope global, so every pointer is null until vmdk_syms is
    // bound by a successful load; vmdk_needs_parent and vmdk_get_extent_file call through them
    // unchecked.
    decltype(&libvmdk_handle_get_parent_content_identifier) get_parent_content_identifier;
    decltype(&libvmdk_handle_get_utf8_parent_filename_size) get_utf8_parent_filename_size;
    decltype(&libvmdk_handle_get_utf8_parent_filename) get_utf8_parent_filename;
    decltype(&libvmdk_handle_get_extent_descriptor) get_extent_descriptor;
    decltype(&libvmdk_extent_descriptor_get_utf8_filename_size) extent_get_utf8_filename_size;
    decltype(&libvmdk_extent_descriptor_get_utf8_filename) extent_get_utf8_filename;
    decltype(&libvmdk_extent_descriptor_free) extent_free;
};
// One instance for the whole process, shared by every vmdk handle.
vmdk_extra g_vmdk_x;

// Filled by vhdi_syms in the same load as the vhdi table; vhdi_needs_parent calls through these
// pointers.
struct vhdi_extra {
    decltype(&libvhdi_file_get_disk_type) get_disk_type;
    decltype(&libvhdi_file_get_utf8_parent_filename_size) get_utf8_parent_filename_size;
    decltype(&libvhdi_file_get_utf8_parent_filename) get_utf8_parent_filename;
};
vhdi_extra g_vhdi_x;

struct ewf_extra {
    // The stream write, which goes to libewf's current write position; ewf_syms binds it.
    decltype(&libewf_handle_write_buffer) write_buffer;
};
ewf_extra g_ewf_x;

// The driver writes an EWF image only at its running end, so a stream write is the positioned
// write: libewf 20140813's write_random refuses an offset inside a partly written chunk.
ssize_t ewf_write_at_tail(smif_obj *handle, const void *buf, size_t len, int64_t,
                          smif_obj **error) {
    // The offset parameter is unnamed and unused, so the data lands wherever libewf's write
    // position stands, and the image holds the buffers in the order the calls arrive.
    return g_ewf_x.write_buffer(handle, buf, len, error);
}

// The parent content identifier that vmdk_needs_parent treats as "no parent". Its parent variable
// starts at this value, so a successful call that leaves it unchanged also reads as no parent.
constexpr uint32_t kVmdkNoParent = 0xffffffff;

// A parent's name as the library gives it (UTF-8), or "unnamed".
template <typename SizeFn, typename NameFn>
void parent_name(smif_obj *handle, SizeFn size_fn, NameFn name_fn, char *text, size_t size) {
    // Any failure gives "unnamed": a failing size or name call, a size of 0, or a name that does
    // not fit. For example, size 256 with need 300 gives "unnamed". Both calls pass nullptr for
    // the error, so no error object is left to free.
    size_t need = 0;
    if (size_fn(handle, &need, nullptr) != 1 || need == 0 || need > size ||
        name_fn(handle, reinterpret_cast<uint8_t *>(text), size, nullptr) != 1)
        str_safecopy(text, size, "unnamed");
    // Forces a terminator even if the library filled all size bytes without one; callers pass a
    // buffer of at least one byte.
    text[size - 1] = '\0';
}

// Returns -1 when the library call fails, with *error set by libvmdk. It returns 0 when there is
// no parent, leaving text untouched, and 1 when text holds the parent's name or "unnamed".
int vmdk_needs_parent(smif_obj *handle, char *text, size_t size, smif_obj **error) {
    uint32_t parent = kVmdkNoParent;
    if (g_vmdk_x.get_parent_content_identifier(handle, &parent, error) != 1) return -1;
    if (parent == kVmdkNoParent) return 0;
    parent_name(handle, g_vmdk_x.get_utf8_parent_filename_size, g_vmdk_x.get_utf8_parent_filename,
                text, size);
    return 1;
}

// Only a differential disk counts as having a parent. Any other disk type returns 0 and leaves
// text untouched; -1 means libvhdi's disk type call failed.
int vhdi_needs_parent(smif_obj *handle, char *text, size_t size, smif_obj **error) {
    uint32_t type = 0;
    if (g_vhdi_x.get_disk_type(handle, &type, error) != 1) return -1;
    if (type != LIBVHDI_DISK_TYPE_DIFFERENTIAL) return 0;
    parent_name(handle, g_vhdi_x.get_utf8_parent_filename_size, g_vhdi_x.get_utf8_parent_filename,
                text, size);
    return 1;
}

// Returns 1 with name set, which may be empty, or -1. Once a descriptor has been obtained, every
// path reaches extent_free before returning.
int vmdk_get_extent_file(smif_obj *handle, int index, char *name, size_t size, smif_obj **error) {
    libvmdk_extent_descriptor_t *d = nullptr;
    if (g_vmdk_x.get_extent_descriptor(handle, index, &d, error) != 1) return -1;
    size_t need = 0;
    int ret = 1;
    const int has = g_vmdk_x.extent_get_utf8_filename_size(d, &need, error);
    // The size counts the terminating NUL, so need of 1 is an empty name. A result of 0, or a need
    // of at most 1, yields an empty name and success.
    if (has == 0 || need <= 1) {
        name[0] = '\0';  // an extent of zeros has no file
    } else if (has != 1 || need > size ||
               g_vmdk_x.extent_get_utf8_filename(d, reinterpret_cast<uint8_t *>(name), size,
                                                 error) != 1) {
        // A name longer than size gives -1 rather than a shortened name.
        ret = -1;
    }
    g_vmdk_x.extent_free(&d, nullptr);
    return ret;
}

// ---- The tables --------------------------------------------------------------------------
// The slots that name the driver's own functions are set here; those of a library's calls
// when the library is loaded. Slots left out are calls the library lacks or the driver does
// not make.

smif_bfio g_vmdk_bfio;
// Slots not named here stay null until vmdk_syms fills them. vmdk is the only table with
// get_extent_file, and its bfio table is separate because each library may carry its own libbfio.
smif_backend g_vmdk = {
    .kind = SMIF_KIND_VMDK,
    .name = "vmdk",
    .glob_list = "*.vmdk",
    .get_extent_file = vmdk_get_extent_file,
    .needs_parent = vmdk_needs_parent,
    .bfio = &g_vmdk_bfio,
};

smif_bfio g_vhdi_bfio;
// It has a parent check like vmdk but no extent listing. Sector size is bound for vhdi (see
// vhdi_syms) and not for vmdk.
smif_backend g_vhdi = {
    .kind = SMIF_KIND_VHDI,
    .name = "vhdi",
    .glob_list = "*.vhd;*.vhdx",
    .needs_parent = vhdi_needs_parent,
    .bfio = &g_vhdi_bfio,
};

smif_bfio g_ewf_bfio;
// It is the only table whose write slot is set. Its .s01 and .l01 patterns let other EWF flavours
// be opened as well, and lookup ignores letter case.
smif_backend g_ewf = {
    .kind = SMIF_KIND_EWF,
    .name = "ewf",
    .glob_list = "*.s01;*.e01;*.ex01;*.l01;*.lx01",
    .write_buffer_at_offset = ewf_write_at_tail,
    .bfio = &g_ewf_bfio,
};

smif_bfio g_smraw_bfio;
// Only the first part of a split raw set is matched. The remaining parts are found by the
// library's glob call, bound by smraw_syms, before open_list.
smif_backend g_smraw = {
    .kind = SMIF_KIND_SMRAW,
    .name = "smraw",
    .glob_list = "*.000;*.001",
    .bfio = &g_smraw_bfio,
};

smif_bfio g_qcow_bfio;
// Three suffixes cover the qcow versions; the table has no parent or extent hooks.
smif_backend g_qcow = {
    .kind = SMIF_KIND_QCOW,
    .name = "qcow",
    .glob_list = "*.qcow;*.qcow2;*.qcow3",
    .bfio = &g_qcow_bfio,
};

// The library's libbfio calls: from its own copy where it carries one (the library's own
// symbols come first in its lookups), else from the libbfio it depends on.
void bfio_syms(smif_bfio &f, std::vector<os_dl_sym> &out) {
    // The five libbfio calls each table needs in order to open its files through handles or pools.
    const os_dl_sym syms[] = {
        OS_DL_SYM(f.handle_initialize, libbfio_handle_initialize),
        OS_DL_SYM(f.handle_free, libbfio_handle_free),
        OS_DL_SYM(f.pool_initialize, libbfio_pool_initialize),
        OS_DL_SYM(f.pool_append_handle, libbfio_pool_append_handle),
        OS_DL_SYM(f.pool_free, libbfio_pool_free),
    };
    // Appended after the library's own entries, so they are bound in the same os_dl_load call as
    // the rest of the table.
    out.insert(out.end(), std::begin(syms), std::end(syms));
}

// Runs only inside smif_backend_load's call_once. It lists every table slot and extra pointer that
// os_dl_load fills from libvmdk, and those writes go straight into g_vmdk and g_vmdk_x.
std::vector<os_dl_sym> vmdk_syms() {
    smif_backend &b = g_vmdk;
    vmdk_extra &x = g_vmdk_x;
    std::vector<os_dl_sym> s = {
        OS_DL_SYM(b.get_version, libvmdk_get_version),
        OS_DL_SYM(b.error_sprint, libvmdk_error_sprint),
        OS_DL_SYM(b.error_backtrace_sprint, libvmdk_error_backtrace_sprint),
        OS_DL_SYM(b.handle_initialize, libvmdk_handle_initialize),
        OS_DL_SYM(b.handle_free, libvmdk_handle_free),
        OS_DL_SYM(b.open, libvmdk_handle_open),
        OS_DL_SYM(b.open_extent_data_files, libvmdk_handle_open_extent_data_files),
        OS_DL_SYM(b.close, libvmdk_handle_close),
        OS_DL_SYM(b.set_extent_data_files_path, libvmdk_handle_set_extent_data_files_path),
        OS_DL_SYM(b.get_media_size, libvmdk_handle_get_media_size),
        OS_DL_SYM(b.read_buffer_at_offset, libvmdk_handle_read_buffer_at_offset),
        OS_DL_SYM(b.error_free, libvmdk_error_free),
        OS_DL_SYM(b.open_file_io_handle, libvmdk_handle_open_file_io_handle),
        OS_DL_SYM(b.get_number_of_extents, libvmdk_handle_get_number_of_extents),
        OS_DL_SYM(b.open_extent_data_files_file_io_pool,
                  libvmdk_handle_open_extent_data_files_file_io_pool),
        OS_DL_SYM(x.get_parent_content_identifier, libvmdk_handle_get_parent_content_identifier),
        OS_DL_SYM(x.get_utf8_parent_filename_size, libvmdk_handle_get_utf8_parent_filename_size),
        OS_DL_SYM(x.get_utf8_parent_filename, libvmdk_handle_get_utf8_parent_filename),
        OS_DL_SYM(x.get_extent_descriptor, libvmdk_handle_get_extent_descriptor),
        OS_DL_SYM(x.extent_get_utf8_filename_size,
                  libvmdk_extent_descriptor_get_utf8_filename_size),
        OS_DL_SYM(x.extent_get_utf8_filename, libvmdk_extent_descriptor_get_utf8_filename),
        OS_DL_SYM(x.extent_free, libvmdk_extent_descriptor_free),
    };
    bfio_syms(g_vmdk_bfio, s);
    return s;
}

// Unlike vmdk, it binds get_bytes_per_sector and open_file_io_handle, but has no extent-file
// calls.
std::vector<os_dl_sym> vhdi_syms() {
    smif_backend &b = g_vhdi;
    vhdi_extra &x = g_vhdi_x;
    std::vector<os_dl_sym> s = {
        OS_DL_SYM(b.get_version, libvhdi_get_version),
        OS_DL_SYM(b.error_sprint, libvhdi_error_sprint),
        OS_DL_SYM(b.error_backtrace_sprint, libvhdi_error_backtrace_sprint),
        OS_DL_SYM(b.handle_initialize, libvhdi_file_initialize),
        OS_DL_SYM(b.handle_free, libvhdi_file_free),
        OS_DL_SYM(b.open, libvhdi_file_open),
        OS_DL_SYM(b.close, libvhdi_file_close),
        OS_DL_SYM(b.get_bytes_per_sector, libvhdi_file_get_bytes_per_sector),
        OS_DL_SYM(b.get_media_size, libvhdi_file_get_media_size),
        OS_DL_SYM(b.read_buffer_at_offset, libvhdi_file_read_buffer_at_offset),
        OS_DL_SYM(b.error_free, libvhdi_error_free),
        OS_DL_SYM(b.open_file_io_handle, libvhdi_file_open_file_io_handle),
        OS_DL_SYM(x.get_disk_type, libvhdi_file_get_disk_type),
        OS_DL_SYM(x.get_utf8_parent_filename_size, libvhdi_file_get_utf8_parent_filename_size),
        OS_DL_SYM(x.get_utf8_parent_filename, libvhdi_file_get_utf8_parent_filename),
    };
    bfio_syms(g_vhdi_bfio, s);
    return s;
}

// EWF opens a list of segment files (glob_ewf, then open_list) instead of a single path. It also
// binds the write-side calls: media size, header and hash values, finalize, and error lists.
std::vector<os_dl_sym> ewf_syms() {
    smif_backend &b = g_ewf;
    std::vector<os_dl_sym> s = {
        OS_DL_SYM(b.get_version, libewf_get_version),
        OS_DL_SYM(b.error_sprint, libewf_error_sprint),
        OS_DL_SYM(b.error_backtrace_sprint, libewf_error_backtrace_sprint),
        OS_DL_SYM(b.handle_initialize, libewf_handle_initialize),
        OS_DL_SYM(b.handle_free, libewf_handle_free),
        OS_DL_SYM(b.glob_ewf, libewf_glob),
        OS_DL_SYM(b.glob_free, libewf_glob_free),
        OS_DL_SYM(b.open_list, libewf_handle_open),
        OS_DL_SYM(b.close, libewf_handle_close),
        OS_DL_SYM(b.get_bytes_per_sector, libewf_handle_get_bytes_per_sector),
        OS_DL_SYM(b.get_media_size, libewf_handle_get_media_size),
        OS_DL_SYM(b.set_media_size, libewf_handle_set_media_size),
        OS_DL_SYM(b.write_finalize, libewf_handle_write_finalize),
        OS_DL_SYM(b.get_utf8_header_value, libewf_handle_get_utf8_header_value),
        OS_DL_SYM(b.set_utf8_header_value, libewf_handle_set_utf8_header_value),
        OS_DL_SYM(b.get_utf8_hash_value, libewf_handle_get_utf8_hash_value),
        OS_DL_SYM(b.set_utf8_hash_value, libewf_handle_set_utf8_hash_value),
        OS_DL_SYM(b.set_maximum_segment_size, libewf_handle_set_maximum_segment_size),
        OS_DL_SYM(b.get_offset, libewf_handle_get_offset),
        OS_DL_SYM(b.set_bytes_per_sector, libewf_handle_set_bytes_per_sector),
        OS_DL_SYM(b.set_compression_values, libewf_handle_set_compression_values),
        OS_DL_SYM(b.error_free, libewf_error_free),
        OS_DL_SYM(b.set_format, libewf_handle_set_format),
        OS_DL_SYM(b.get_number_of_checksum_errors, libewf_handle_get_number_of_checksum_errors),
        OS_DL_SYM(b.get_checksum_error, libewf_handle_get_checksum_error),
        OS_DL_SYM(b.append_acquiry_error, libewf_handle_append_acquiry_error),
        OS_DL_SYM(b.get_number_of_acquiry_errors, libewf_handle_get_number_of_acquiry_errors),
        OS_DL_SYM(b.get_acquiry_error, libewf_handle_get_acquiry_error),
        OS_DL_SYM(b.get_chunk_size, libewf_handle_get_chunk_size),
        OS_DL_SYM(b.append_checksum_error, libewf_handle_append_checksum_error),
        OS_DL_SYM(b.segment_files_corrupted, libewf_handle_segment_files_corrupted),
        OS_DL_SYM(g_ewf_x.write_buffer, libewf_handle_write_buffer),
        OS_DL_SYM(b.open_file_io_pool, libewf_handle_open_file_io_pool),
    };
    bfio_syms(g_ewf_bfio, s);
    // The older libewf (20140813) reads at an offset through read_random and has no
    // set_compression_method (deflate is its only method).
#if JT_LIBEWF_HAS_READ_AT_OFFSET
    s.push_back(OS_DL_SYM(b.read_buffer_at_offset, libewf_handle_read_buffer_at_offset));
#else
    s.push_back(OS_DL_SYM(b.read_buffer_at_offset, libewf_handle_read_random));
#endif
#if JT_LIBEWF_HAS_COMPRESSION_METHOD
    // Without this, set_compression_method stays null.
    s.push_back(OS_DL_SYM(b.set_compression_method, libewf_handle_set_compression_method));
#endif
    return s;
}

// Like EWF, split raw is opened as a list: glob_smraw expands the first part into every part, and
// open_list opens them.
std::vector<os_dl_sym> smraw_syms() {
    smif_backend &b = g_smraw;
    std::vector<os_dl_sym> s = {
        OS_DL_SYM(b.get_version, libsmraw_get_version),
        OS_DL_SYM(b.error_sprint, libsmraw_error_sprint),
        OS_DL_SYM(b.error_backtrace_sprint, libsmraw_error_backtrace_sprint),
        OS_DL_SYM(b.handle_initialize, libsmraw_handle_initialize),
        OS_DL_SYM(b.handle_free, libsmraw_handle_free),
        OS_DL_SYM(b.glob_smraw, libsmraw_glob),
        OS_DL_SYM(b.glob_free, libsmraw_glob_free),
        OS_DL_SYM(b.open_list, libsmraw_handle_open),
        OS_DL_SYM(b.close, libsmraw_handle_close),
        OS_DL_SYM(b.get_media_size, libsmraw_handle_get_media_size),
        OS_DL_SYM(b.read_buffer_at_offset, libsmraw_handle_read_buffer_at_offset),
        OS_DL_SYM(b.error_free, libsmraw_error_free),
        OS_DL_SYM(b.open_file_io_pool, libsmraw_handle_open_file_io_pool),
    };
    bfio_syms(g_smraw_bfio, s);
    return s;
}

// The smallest set: a single file is opened by path or by a bfio handle.
std::vector<os_dl_sym> qcow_syms() {
    smif_backend &b = g_qcow;
    std::vector<os_dl_sym> s = {
        OS_DL_SYM(b.get_version, libqcow_get_version),
        OS_DL_SYM(b.error_sprint, libqcow_error_sprint),
        OS_DL_SYM(b.error_backtrace_sprint, libqcow_error_backtrace_sprint),
        OS_DL_SYM(b.handle_initialize, libqcow_file_initialize),
        OS_DL_SYM(b.handle_free, libqcow_file_free),
        OS_DL_SYM(b.open, libqcow_file_open),
        OS_DL_SYM(b.close, libqcow_file_close),
        OS_DL_SYM(b.get_media_size, libqcow_file_get_media_size),
        OS_DL_SYM(b.read_buffer_at_offset, libqcow_file_read_buffer_at_offset),
        OS_DL_SYM(b.error_free, libqcow_error_free),
        OS_DL_SYM(b.open_file_io_handle, libqcow_file_open_file_io_handle),
    };
    bfio_syms(g_qcow_bfio, s);
    return s;
}

// A table, the library that fills it and the list of what it binds there.
struct smif_lib {
    // Matched by pointer in smif_backend_load; the tables themselves are written through the g_
    // globals by the syms functions.
    const smif_backend *table;
    std::vector<os_dl_sym> (*syms)();
    os_dl_lib lib;
    // The load runs at most once per process. After a failed attempt the flag is still set, so the
    // library is not retried, and every later call reports the same l.lib.why.
    std::once_flag once{};
};
// This order is also the order of the backend list. Because smif_find_backend scans from the last
// entry, a later table would win for a path that matches the globs of two tables.
smif_lib g_libs[] = {
    {.table = &g_vmdk, .syms = vmdk_syms, .lib = {.file = "libvmdk.so.1"}},
    {.table = &g_vhdi, .syms = vhdi_syms, .lib = {.file = "libvhdi.so.1"}},
    {.table = &g_ewf, .syms = ewf_syms, .lib = {.file = "libewf.so.2"}},
    {.table = &g_smraw, .syms = smraw_syms, .lib = {.file = "libsmraw.so.1"}},
    {.table = &g_qcow, .syms = qcow_syms, .lib = {.file = "libqcow.so.1"}},
};

// Glob lists are a few patterns long; one that does not fit matches nothing.
constexpr size_t kPatternSize = 256;

}  // namespace

// Returns -1 for a null argument or a full list. Duplicates are not checked, so one table added
// twice takes two places.
int smif_add_backend(smif_backend_list *list, const smif_backend *backend) {
    if (!list || !backend || list->count >= SMIF_MAX_BACKENDS) return -1;
    list->items[list->count++] = backend;
    return 0;
}

const smif_backend *smif_find_backend(const smif_backend_list *list, const char *path) {
    if (!list || !path) return nullptr;
    // Walks from the most recently added table backwards, so a table added later overrides an
    // earlier one for the same pattern.
    for (int i = list->count; i-- > 0;) {
        const smif_backend *b = list->items[i];
        char patterns[kPatternSize];
        // The glob list is copied so the table's own string is never changed. A list longer than
        // kPatternSize fails the copy, and that table is skipped.
        if (str_safecopy(patterns, sizeof(patterns), b->glob_list) != 0) continue;
        // Turns the list into '|' alternatives, for example "*.vhd;*.vhdx" becomes "*.vhd|*.vhdx",
        // which pl_glob_imatch_any then tests against the path.
        std::replace(patterns, patterns + std::strlen(patterns), ';', '|');
        if (pl_glob_imatch_any(path, patterns)) return b;
    }
    return nullptr;
}

int smif_glob_list(const smif_backend_list *list, char *out, size_t size) {
    // With no usable buffer there is nothing to empty, so it returns -1 straight away. A null list
    // still leaves an empty string and returns -1.
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!list) return -1;
    for (int i = 0; i < list->count; ++i) {
        // The list is joined with ';' in list order, for example "*.vmdk;*.vhd;*.vhdx;...". On
        // overflow the output is emptied so no partial list is seen.
        if ((i > 0 && str_safecat(out, size, ";") != 0) ||
            str_safecat(out, size, list->items[i]->glob_list) != 0) {
            out[0] = '\0';
            return -1;
        }
    }
    return 0;
}

const smif_backend_list *libyal_smif_init() {
    // Built on the first call only, under the language's once-only static initialization. Later
    // calls return the same pointer, and no library is loaded here.
    static const smif_backend_list *const list = []() -> const smif_backend_list * {
        static smif_backend_list backends{};
        for (const smif_lib &l : g_libs)
            if (smif_add_backend(&backends, l.table) != 0) return nullptr;
        return &backends;
    }();
    return list;
}

// Finds the g_libs entry by table pointer, not by name, and loads its library once.
int smif_backend_load(const smif_backend *b, pl_error *errp) {
    for (smif_lib &l : g_libs) {
        if (l.table != b) continue;
        // The table's slots are written inside this once only, before any caller reads them.
        std::call_once(l.once, [&l] {
            // Logs the version only on success; get_version is bound only then.
            if (os_dl_load(&l.lib, l.syms()) == 0)
                PL_LOG(LOG2_VERB, "bd", "lib%s ver=%s\n", l.table->name, l.table->get_version());
        });
        // Checked outside call_once, so every caller sees the failure, not only the first.
        if (!l.lib.handle) {
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", l.lib.why);
            return -1;
        }
        return 0;
    }
    // Reached for a null table or one not in g_libs.
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "no library for the %s table", b ? b->name : "null");
    return -1;
}
