// Hashes a whole file with the platform's hashing job the way the hash mode drives it, and
// prints each final digest: the program the hash benchmark times against the peer tools.
//
// Usage: file_hash_run MODES FILE [BLOCK_SIZE [BLOCKS_PER_BATCH [ONE_TASK]]]
// MODES as the hash_mode operand ("md5,sha1,sha256"); BLOCK_SIZE in bytes (default 2 MiB)
// is the unit of reading and of per-block digests; a batch is BLOCKS_PER_BATCH blocks
// (default 32); ONE_TASK 1 digests everything on one thread.
#include <cstdio>
#include <cstdlib>

#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file2.h"
#include "libpal/tframe/file_hash.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s MODES FILE [BLOCK_SIZE [BLOCKS_PER_BATCH [ONE_TASK]]]\n",
                argv[0]);
        return 2;
    }
    const int32_t modes = file_hash_mode_parse(argv[1]);
    const uint64_t bs = argc > 3 ? strtoull(argv[3], nullptr, 0) : 2 << 20;
    const int32_t count = argc > 4 ? atoi(argv[4]) : 32;
    const bool one_task = argc > 5 && atoi(argv[5]) != 0;
    os_file *file = os_file_open(argv[2], OS_FILE_O_RDONLY);
    if (modes < 0 || bs == 0 || count <= 0 || file == nullptr) {
        fprintf(stderr, "bad modes, sizes or file\n");
        return 2;
    }
    const int64_t size = os_file_size(file);
    file_hash_param p{};
    p.hash_mode = static_cast<uint32_t>(modes);
    p.device = file;
    p.read_limit = size;
    p.block_size = bs;
    p.block_count = count;
    p.use_pool = one_task ? 0 : 1;
    p.readers = &k_os_file_readers;
    pl_error err{};
    file_hash *job = file_hash_open(&p, &err);
    if (job == nullptr) {
        fprintf(stderr, "file_hash_open: %s\n", errp_get_str(&err));
        return 1;
    }
    const uint64_t batch = bs * static_cast<uint64_t>(count);
    for (int64_t off = 0; off < size; off += static_cast<int64_t>(batch)) {
        const uint64_t left = static_cast<uint64_t>(size - off);
        if (file_hash_cal(job, off, left < batch ? left : batch) != 0) {
            fprintf(stderr, "file_hash_cal at %lld: %s\n", static_cast<long long>(off),
                    errp_get_str(&err));
            return 1;
        }
    }
    for (uint32_t bit = 1; bit <= HASH_MODE_ALL; bit <<= 1) {
        if ((static_cast<uint32_t>(modes) & bit) == 0) continue;
        uint8_t d[64];
        if (file_hash_final(job, bit, d, sizeof(d)) != 0) return 1;
        // Whole-range digests print their own length; per-block finals one byte per column.
        const size_t len = (bit & (HASH_MODE_SHA512 | HASH_MODE_PSHA512)) != 0   ? 64
                           : (bit & (HASH_MODE_SHA256 | HASH_MODE_PSHA256 | HASH_MODE_SM3 |
                                     HASH_MODE_PSM3)) != 0                       ? 32
                           : (bit & (HASH_MODE_SHA1 | HASH_MODE_PSHA1)) != 0     ? 20
                                                                                 : 16;
        printf("%s ", file_hash_mode_str(bit));
        for (size_t i = 0; i < len; i++) printf("%02x", d[i]);
        printf("\n");
    }
    file_hash_close(job);
    os_file_close(file);
    return 0;
}
