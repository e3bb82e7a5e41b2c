// The memory disk: a sparse byte array of fixed size whose pages are allocated on first write.
//
// A memory disk belongs to one device handle and does not lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_disk {
    void **pages;  // entry i holds bytes i*page_size .. (i+1)*page_size-1; null: never written
    int64_t page_count;  // ceiling(size / page_size)
    int64_t size;        // disk size in bytes
    int32_t page_size;   // bytes per page
};
static_assert(sizeof(mem_disk) == 32);

// A disk of size bytes with no page allocated, or null. The page size grows with the disk
// (64 KiB below 1 GiB, 256 KiB below 1 TiB, 1 MiB below 1 PiB, 16 MiB above) and is doubled
// further while the page array would exceed 8 GiB; a disk that even 1 GiB pages cannot map
// is refused ("size=%lld page_size overflow"). A negative size is refused too.
mem_disk *mem_disk_alloc(int64_t size);
// Frees every page, the page array and the record; null accepted.
void mem_disk_free(mem_disk *disk);
// Copies the bytes of [offset, offset + length) clipped at the disk size; never-written
// ranges read as zeros. The bytes copied, -1 when offset >= size, -2 for a negative offset.
int64_t mem_disk_pread(mem_disk *disk, void *buffer, size_t length, int64_t offset);
// Writes the bytes clipped at the disk size, allocating pages (zero-filled) as needed. The
// bytes written, -1 when offset >= size or a page cannot be allocated (the bytes before it
// stay written), -2 for a negative offset.
int64_t mem_disk_pwrite(mem_disk *disk, const void *buffer, size_t length, int64_t offset);
