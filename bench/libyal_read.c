/* A minimal reader of one image through its own libyal library, 2 MiB per read, the bytes
 * dropped: what the image benchmark holds the libyal image driver against.
 *
 * Usage: libyal_read vmdk|vhdi|qcow|smraw IMAGE */
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BLOCK ((size_t)2 << 20)

/* Static storage keeps the 2 MiB buffer off the stack. read_all reuses it for every read. */
static unsigned char buf[BLOCK];

static unsigned char mix; /* one byte of every block, so no read can be dropped */

/* Every handle of these libraries is an intptr_t, so one read loop serves them all. */
typedef ssize_t (*read_at_fn)(intptr_t *handle, void *buf, size_t len, off64_t offset,
                              intptr_t **error);

/* Reads [0, size): the bytes read, or -1. */
static long long read_all(read_at_fn read_at, intptr_t *handle, size64_t size) {
    /* Reads from the start until the offset reaches size. A zero or negative return from the
       library stops the loop with -1, which also prevents buf[n - 1] from indexing before the
       buffer. */
    off64_t off = 0;
    while ((size64_t)off < size) {
        ssize_t n = read_at(handle, buf, BLOCK, off, NULL);
        if (n <= 0) return -1;
        mix ^= buf[n - 1];
        off += n;
    }
    return off;
}

static long long read_vmdk(const char *name) {
    libvmdk_handle_t *h = NULL;
    size64_t size = 0;
    long long total;
    /* Besides the descriptor, the extent data files must be opened before the media size and reads
       are asked for. All error out-parameters are NULL, so a failure gives only -1. */
    if (libvmdk_handle_initialize(&h, NULL) != 1 ||
        libvmdk_handle_open(h, name, LIBVMDK_OPEN_READ, NULL) != 1 ||
        libvmdk_handle_open_extent_data_files(h, NULL) != 1 ||
        libvmdk_handle_get_media_size(h, &size, NULL) != 1)
        return -1;
    total = read_all(libvmdk_handle_read_buffer_at_offset, h, size);
    libvmdk_handle_close(h, NULL);
    libvmdk_handle_free(&h, NULL);
    return total;
}

static long long read_vhdi(const char *name) {
    libvhdi_file_t *h = NULL;
    size64_t size = 0;
    long long total;
    if (libvhdi_file_initialize(&h, NULL) != 1 ||
        libvhdi_file_open(h, name, LIBVHDI_OPEN_READ, NULL) != 1 ||
        libvhdi_file_get_media_size(h, &size, NULL) != 1)
        return -1;
    total = read_all(libvhdi_file_read_buffer_at_offset, h, size);
    libvhdi_file_close(h, NULL);
    libvhdi_file_free(&h, NULL);
    return total;
}

static long long read_qcow(const char *name) {
    libqcow_file_t *h = NULL;
    size64_t size = 0;
    long long total;
    if (libqcow_file_initialize(&h, NULL) != 1 ||
        libqcow_file_open(h, name, LIBQCOW_OPEN_READ, NULL) != 1 ||
        libqcow_file_get_media_size(h, &size, NULL) != 1)
        return -1;
    total = read_all(libqcow_file_read_buffer_at_offset, h, size);
    libqcow_file_close(h, NULL);
    libqcow_file_free(&h, NULL);
    return total;
}

static long long read_smraw(const char *name) {
    libsmraw_handle_t *h = NULL;
    char **names = NULL;
    int count = 0;
    size64_t size = 0;
    long long total;
    /* The glob turns the name into the list of segment files that the handle opens together. The
       list is freed only after the open succeeds. */
    if (libsmraw_glob(name, strlen(name), &names, &count, NULL) != 1 ||
        libsmraw_handle_initialize(&h, NULL) != 1 ||
        libsmraw_handle_open(h, names, count, LIBSMRAW_OPEN_READ, NULL) != 1 ||
        libsmraw_handle_get_media_size(h, &size, NULL) != 1)
        return -1;
    libsmraw_glob_free(names, count, NULL);
    total = read_all(libsmraw_handle_read_buffer_at_offset, h, size);
    libsmraw_handle_close(h, NULL);
    libsmraw_handle_free(&h, NULL);
    return total;
}

int main(int argc, char **argv) {
    long long total = -1;
    if (argc != 3) {
        fprintf(stderr, "usage: %s vmdk|vhdi|qcow|smraw IMAGE\n", argv[0]);
        return 2;
    }
    /* An unknown format leaves total at -1, so it is reported as a failed read. */
    if (strcmp(argv[1], "vmdk") == 0)
        total = read_vmdk(argv[2]);
    else if (strcmp(argv[1], "vhdi") == 0)
        total = read_vhdi(argv[2]);
    else if (strcmp(argv[1], "qcow") == 0)
        total = read_qcow(argv[2]);
    else if (strcmp(argv[1], "smraw") == 0)
        total = read_smraw(argv[2]);
    if (total < 0) {
        fprintf(stderr, "%s: reading %s failed\n", argv[1], argv[2]);
        return 1;
    }
    /* Printing mix makes the read bytes feed the output. */
    printf("%lld bytes %02x\n", total, mix);
    return 0;
}
