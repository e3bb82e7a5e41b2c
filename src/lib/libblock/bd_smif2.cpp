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
#include <type_traits>

#include "liblog/liblog.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"

// The slot types above are written for the libraries' intptr_t objects; a library that
// changed its typedefs must fail here, not at run time.
static_assert(std::is_same_v<libewf_handle_t, smif_obj> &&
              std::is_same_v<libewf_error_t, smif_obj>);
static_assert(std::is_same_v<libvmdk_handle_t, smif_obj> &&
              std::is_same_v<libvhdi_file_t, smif_obj>);
static_assert(std::is_same_v<libqcow_file_t, smif_obj> &&
              std::is_same_v<libsmraw_handle_t, smif_obj>);
static_assert(std::is_same_v<size64_t, uint64_t> && std::is_same_v<off64_t, int64_t>);
static_assert(int{LIBEWF_OPEN_READ} == SMIF_ACCESS_READ &&
              int{LIBEWF_OPEN_WRITE} == SMIF_ACCESS_WRITE);
static_assert(int{LIBVMDK_OPEN_READ} == SMIF_ACCESS_READ &&
              int{LIBVHDI_OPEN_READ} == SMIF_ACCESS_READ);
static_assert(int{LIBQCOW_OPEN_READ} == SMIF_ACCESS_READ &&
              int{LIBSMRAW_OPEN_READ} == SMIF_ACCESS_READ);
static_assert(int{LIBEWF_FORMAT_UNKNOWN} == SMIF_EWF_FORMAT_ANY);
static_assert(int{LIBEWF_FORMAT_ENCASE6} == SMIF_EWF_FORMAT_ENCASE6);
static_assert(int{LIBEWF_COMPRESSION_METHOD_DEFLATE} == SMIF_EWF_DEFLATE);
static_assert(int{LIBEWF_COMPRESS_FLAG_USE_EMPTY_BLOCK_COMPRESSION} == SMIF_EWF_EMPTY_BLOCK);

namespace {

// The older libewf (20140813) reads at an offset through read_random and has no
// set_compression_method (deflate is its only method).
#if JT_LIBEWF_HAS_READ_AT_OFFSET
constexpr auto kEwfReadAt = libewf_handle_read_buffer_at_offset;
#else
constexpr auto kEwfReadAt = libewf_handle_read_random;
#endif

// The driver writes an EWF image only at its running end, so a stream write is the positioned
// write: libewf 20140813's write_random refuses an offset inside a partly written chunk.
ssize_t ewf_write_at_tail(smif_obj *handle, const void *buf, size_t len, int64_t,
                          smif_obj **error) {
    return libewf_handle_write_buffer(handle, buf, len, error);
}

constexpr uint32_t kVmdkNoParent = 0xffffffff;

// A parent's name as the library gives it (UTF-8), or "unnamed".
template <typename SizeFn, typename NameFn>
void parent_name(smif_obj *handle, SizeFn size_fn, NameFn name_fn, char *text, size_t size) {
    size_t need = 0;
    if (size_fn(handle, &need, nullptr) != 1 || need == 0 || need > size ||
        name_fn(handle, reinterpret_cast<uint8_t *>(text), size, nullptr) != 1)
        str_safecopy(text, size, "unnamed");
    text[size - 1] = '\0';
}

int vmdk_needs_parent(smif_obj *handle, char *text, size_t size, smif_obj **error) {
    uint32_t parent = kVmdkNoParent;
    if (libvmdk_handle_get_parent_content_identifier(handle, &parent, error) != 1) return -1;
    if (parent == kVmdkNoParent) return 0;
    parent_name(handle, libvmdk_handle_get_utf8_parent_filename_size,
                libvmdk_handle_get_utf8_parent_filename, text, size);
    return 1;
}

int vhdi_needs_parent(smif_obj *handle, char *text, size_t size, smif_obj **error) {
    uint32_t type = 0;
    if (libvhdi_file_get_disk_type(handle, &type, error) != 1) return -1;
    if (type != LIBVHDI_DISK_TYPE_DIFFERENTIAL) return 0;
    parent_name(handle, libvhdi_file_get_utf8_parent_filename_size,
                libvhdi_file_get_utf8_parent_filename, text, size);
    return 1;
}

int vmdk_get_extent_file(smif_obj *handle, int index, char *name, size_t size, smif_obj **error) {
    libvmdk_extent_descriptor_t *d = nullptr;
    if (libvmdk_handle_get_extent_descriptor(handle, index, &d, error) != 1) return -1;
    size_t need = 0;
    int ret = 1;
    const int has = libvmdk_extent_descriptor_get_utf8_filename_size(d, &need, error);
    if (has == 0 || need <= 1) {
        name[0] = '\0';  // an extent of zeros has no file
    } else if (has != 1 || need > size ||
               libvmdk_extent_descriptor_get_utf8_filename(d, reinterpret_cast<uint8_t *>(name),
                                                           size, error) != 1) {
        ret = -1;
    }
    libvmdk_extent_descriptor_free(&d, nullptr);
    return ret;
}

// Slots left out of a table are empty: calls the library lacks or the driver does not make.
constexpr smif_backend kVmdk = {
    .kind = SMIF_KIND_VMDK,
    .name = "vmdk",
    .glob_list = "*.vmdk",
    .get_version = libvmdk_get_version,
    .error_sprint = libvmdk_error_sprint,
    .error_backtrace_sprint = libvmdk_error_backtrace_sprint,
    .handle_initialize = libvmdk_handle_initialize,
    .handle_free = libvmdk_handle_free,
    .open = libvmdk_handle_open,
    .open_extent_data_files = libvmdk_handle_open_extent_data_files,
    .close = libvmdk_handle_close,
    .set_extent_data_files_path = libvmdk_handle_set_extent_data_files_path,
    .get_media_size = libvmdk_handle_get_media_size,
    .read_buffer_at_offset = libvmdk_handle_read_buffer_at_offset,
    .error_free = libvmdk_error_free,
    .open_file_io_handle = libvmdk_handle_open_file_io_handle,
    .get_number_of_extents = libvmdk_handle_get_number_of_extents,
    .get_extent_file = vmdk_get_extent_file,
    .open_extent_data_files_file_io_pool = libvmdk_handle_open_extent_data_files_file_io_pool,
    .needs_parent = vmdk_needs_parent,
};

constexpr smif_backend kVhdi = {
    .kind = SMIF_KIND_VHDI,
    .name = "vhdi",
    .glob_list = "*.vhd;*.vhdx",
    .get_version = libvhdi_get_version,
    .error_sprint = libvhdi_error_sprint,
    .error_backtrace_sprint = libvhdi_error_backtrace_sprint,
    .handle_initialize = libvhdi_file_initialize,
    .handle_free = libvhdi_file_free,
    .open = libvhdi_file_open,
    .close = libvhdi_file_close,
    .get_bytes_per_sector = libvhdi_file_get_bytes_per_sector,
    .get_media_size = libvhdi_file_get_media_size,
    .read_buffer_at_offset = libvhdi_file_read_buffer_at_offset,
    .error_free = libvhdi_error_free,
    .open_file_io_handle = libvhdi_file_open_file_io_handle,
    .needs_parent = vhdi_needs_parent,
};

constexpr smif_backend kEwf = {
    .kind = SMIF_KIND_EWF,
    .name = "ewf",
    .glob_list = "*.s01;*.e01;*.ex01;*.l01;*.lx01",
    .get_version = libewf_get_version,
    .error_sprint = libewf_error_sprint,
    .error_backtrace_sprint = libewf_error_backtrace_sprint,
    .handle_initialize = libewf_handle_initialize,
    .handle_free = libewf_handle_free,
    .glob_ewf = libewf_glob,
    .glob_free = libewf_glob_free,
    .open_list = libewf_handle_open,
    .close = libewf_handle_close,
    .get_bytes_per_sector = libewf_handle_get_bytes_per_sector,
    .get_media_size = libewf_handle_get_media_size,
    .read_buffer_at_offset = kEwfReadAt,
    .write_buffer_at_offset = ewf_write_at_tail,
    .set_media_size = libewf_handle_set_media_size,
    .write_finalize = libewf_handle_write_finalize,
    .get_utf8_header_value = libewf_handle_get_utf8_header_value,
    .set_utf8_header_value = libewf_handle_set_utf8_header_value,
    .get_utf8_hash_value = libewf_handle_get_utf8_hash_value,
    .set_utf8_hash_value = libewf_handle_set_utf8_hash_value,
    .set_maximum_segment_size = libewf_handle_set_maximum_segment_size,
    .get_offset = libewf_handle_get_offset,
    .set_bytes_per_sector = libewf_handle_set_bytes_per_sector,
#if JT_LIBEWF_HAS_COMPRESSION_METHOD
    .set_compression_method = libewf_handle_set_compression_method,
#endif
    .set_compression_values = libewf_handle_set_compression_values,
    .error_free = libewf_error_free,
    .set_format = libewf_handle_set_format,
    .get_number_of_checksum_errors = libewf_handle_get_number_of_checksum_errors,
    .get_checksum_error = libewf_handle_get_checksum_error,
    .segment_files_corrupted = libewf_handle_segment_files_corrupted,
};

constexpr smif_backend kSmraw = {
    .kind = SMIF_KIND_SMRAW,
    .name = "smraw",
    .glob_list = "*.000;*.001",
    .get_version = libsmraw_get_version,
    .error_sprint = libsmraw_error_sprint,
    .error_backtrace_sprint = libsmraw_error_backtrace_sprint,
    .handle_initialize = libsmraw_handle_initialize,
    .handle_free = libsmraw_handle_free,
    .glob_smraw = libsmraw_glob,
    .glob_free = libsmraw_glob_free,
    .open_list = libsmraw_handle_open,
    .close = libsmraw_handle_close,
    .get_media_size = libsmraw_handle_get_media_size,
    .read_buffer_at_offset = libsmraw_handle_read_buffer_at_offset,
    .error_free = libsmraw_error_free,
};

constexpr smif_backend kQcow = {
    .kind = SMIF_KIND_QCOW,
    .name = "qcow",
    .glob_list = "*.qcow;*.qcow2;*.qcow3",
    .get_version = libqcow_get_version,
    .error_sprint = libqcow_error_sprint,
    .error_backtrace_sprint = libqcow_error_backtrace_sprint,
    .handle_initialize = libqcow_file_initialize,
    .handle_free = libqcow_file_free,
    .open = libqcow_file_open,
    .close = libqcow_file_close,
    .get_media_size = libqcow_file_get_media_size,
    .read_buffer_at_offset = libqcow_file_read_buffer_at_offset,
    .error_free = libqcow_error_free,
    .open_file_io_handle = libqcow_file_open_file_io_handle,
};

// Glob lists are a few patterns long; one that does not fit matches nothing.
constexpr size_t kPatternSize = 256;

}  // namespace

int smif_add_backend(smif_backend_list *list, const smif_backend *backend) {
    if (!list || !backend || list->count >= SMIF_MAX_BACKENDS) return -1;
    list->items[list->count++] = backend;
    return 0;
}

const smif_backend *smif_find_backend(const smif_backend_list *list, const char *path) {
    if (!list || !path) return nullptr;
    for (int i = list->count; i-- > 0;) {
        const smif_backend *b = list->items[i];
        char patterns[kPatternSize];
        if (str_safecopy(patterns, sizeof(patterns), b->glob_list) != 0) continue;
        std::replace(patterns, patterns + std::strlen(patterns), ';', '|');
        if (pl_glob_imatch_any(path, patterns)) return b;
    }
    return nullptr;
}

int smif_glob_list(const smif_backend_list *list, char *out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!list) return -1;
    for (int i = 0; i < list->count; ++i) {
        if ((i > 0 && str_safecat(out, size, ";") != 0) ||
            str_safecat(out, size, list->items[i]->glob_list) != 0) {
            out[0] = '\0';
            return -1;
        }
    }
    return 0;
}

const smif_backend_list *libyal_smif_init() {
    static const smif_backend_list *const list = []() -> const smif_backend_list * {
        static smif_backend_list backends{};
        for (const smif_backend *b : {&kVmdk, &kVhdi, &kEwf, &kSmraw, &kQcow}) {
            if (smif_add_backend(&backends, b) != 0) return nullptr;
            PL_LOG(LOG2_VERB, "bd", "lib%s ver=%s\n", b->name, b->get_version());
        }
        return &backends;
    }();
    return list;
}
