// The memory disk: pages allocated on first write.
#include "libpal/memory/mem_disk.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "liblog/liblog.h"

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kTiB = int64_t{1} << 40;
constexpr int64_t kPiB = int64_t{1} << 50;
constexpr int64_t kMaxPageArray = int64_t{1} << 33;  // bytes of the page pointer array

// Page size grows with disk size: under 1 GiB gives 64 KiB, up to 1 TiB gives 256 KiB, up to 1 PiB
// gives 1 MiB, and beyond that 16 MiB.
int32_t initial_page_size(int64_t size) {
    if (size >= kPiB) return 16 << 20;
    if (size >= kTiB) return 1 << 20;
    if (size < kGiB) return 64 << 10;
    return 256 << 10;
}

int64_t pages_for(int64_t size, int32_t page_size) {
    // Rounds up, so a partial last page still gets an entry: 100000 bytes at 65536 give 2 pages.
    return size / page_size + (size % page_size != 0 ? 1 : 0);
}

// Walks [offset, end) page by page; op(page index, offset within the page, buffer offset, n)
// returns false to stop with -1.
template <typename Op>
int64_t walk(mem_disk *disk, size_t length, int64_t offset, Op op) {
    // A negative offset gives -2. An offset at or past the end gives -1, which is every offset on
    // a zero-size disk.
    if (offset < 0) return -2;
    if (offset >= disk->size) return -1;
    const int64_t left = disk->size - offset;
    // A request past the end is cut short: it moves only the bytes up to size.
    const int64_t n_total =
        static_cast<uint64_t>(left) < length ? left : static_cast<int64_t>(length);
    int64_t done = 0;
    while (done < n_total) {
        const int64_t pos = offset + done;
        const int64_t page = pos / disk->page_size;
        const int64_t within = pos - page * disk->page_size;
        // A piece ends at the page edge or at the end of the request. With page_size 65536, offset
        // 65000 and length 1000, page 0 takes 536 bytes at 65000 and page 1 takes 464 bytes at 0.
        int64_t n = disk->page_size - within;
        if (n > n_total - done) n = n_total - done;
        // A piece that fails gives -1 even when earlier pieces were already done.
        if (!op(page, within, done, n)) return -1;
        done += n;
    }
    return n_total;
}

}  // namespace

mem_disk *mem_disk_alloc(int64_t size) {
    if (size < 0) return nullptr;
    int32_t page_size = initial_page_size(size);
    int64_t page_count = pages_for(size, page_size);
    // The pointer array may not exceed 2^33 bytes, that is 2^30 pointers. A 2^55-byte disk starts
    // at 16 MiB pages (2^31 pages), and one doubling brings it to 2^30 pages.
    while (page_count > kMaxPageArray / 8) {
        // Once page_size has reached 1 GiB, another doubling would overflow int32, so the disk is
        // refused.
        if (page_size & (1 << 30)) {
            PL_LOG(LOG2_DBG, "pal", "size=%lld page_size overflow", static_cast<long long>(size));
            return nullptr;
        }
        page_size *= 2;
        page_count = pages_for(size, page_size);
    }
    PL_LOG(LOG2_DBG, "pal", "size=%lld disk->page_size=%d", static_cast<long long>(size),
           page_size);
    auto *disk = static_cast<mem_disk *>(os_malloc0(sizeof(mem_disk)));
    if (disk == nullptr) return nullptr;
    // One entry at least, so an empty disk still has an array to free.
    disk->pages = static_cast<void **>(
        os_calloc(static_cast<size_t>(page_count > 0 ? page_count : 1), sizeof(void *)));
    if (disk->pages == nullptr) {
        os_free(disk);
        return nullptr;
    }
    // Pages themselves are allocated only when first written.
    disk->page_count = page_count;
    disk->size = size;
    disk->page_size = page_size;
    return disk;
}

void mem_disk_free(mem_disk *disk) {
    if (disk == nullptr) return;
    for (int64_t i = 0; i < disk->page_count; ++i) os_free(disk->pages[i]);
    os_free(disk->pages);
    os_free(disk);
}

int64_t mem_disk_pread(mem_disk *disk, void *buffer, size_t length, int64_t offset) {
    auto *out = static_cast<char *>(buffer);
    return walk(disk, length, offset, [&](int64_t page, int64_t within, int64_t at, int64_t n) {
        const auto *src = static_cast<const char *>(disk->pages[page]);
        // A page never written reads as zeros without being allocated.
        if (src == nullptr) {
            memset(out + at, 0, static_cast<size_t>(n));
        } else {
            memcpy(out + at, src + within, static_cast<size_t>(n));
        }
        return true;
    });
}

int64_t mem_disk_pwrite(mem_disk *disk, const void *buffer, size_t length, int64_t offset) {
    const auto *in = static_cast<const char *>(buffer);
    return walk(disk, length, offset, [&](int64_t page, int64_t within, int64_t at, int64_t n) {
        if (disk->pages[page] == nullptr) {
            // A new page is zero-filled, so the rest of it reads as zeros.
            disk->pages[page] = os_malloc0(static_cast<size_t>(disk->page_size));
            // Running out of memory ends the write with -1, and the pieces written before it stay.
            if (disk->pages[page] == nullptr) return false;
        }
        memcpy(static_cast<char *>(disk->pages[page]) + within, in + at, static_cast<size_t>(n));
        return true;
    });
}
