// Runs the byte-count job over a whole file, or the fill writer over a target, the way the
// copy engine drives them: the programs the benchmark scripts time next to the peer tools.
//
// Usage: jobs_run count FILE [BLOCK_SIZE [BLOCKS_PER_BATCH [ONE_TASK]]]
//          counts FILE in batches of BLOCKS_PER_BATCH (default 32) blocks of BLOCK_SIZE bytes
//          (default 2 MiB) on the pool, or on the "bcount_cal" thread when ONE_TASK is 1, and
//          prints the counter text
//        jobs_run fill PATH BYTES [PIECE]
//          writes BYTES random bytes to PATH (opened for writing, not created) in pieces of
//          PIECE bytes (default 2 MiB)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file2.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/pwritex.h"

namespace {

int count(int argc, char **argv) {
    const uint64_t bs = argc > 3 ? strtoull(argv[3], nullptr, 0) : 2 << 20;
    const uint64_t per = argc > 4 ? strtoull(argv[4], nullptr, 0) : 32;
    const bool one_task = argc > 5 && atoi(argv[5]) != 0;
    os_file *file = os_file_open(argv[2], OS_FILE_O_RDONLY);
    if (bs == 0 || per == 0 || file == nullptr) {
        fprintf(stderr, "bad sizes or file\n");
        return 2;
    }
    const int64_t size = os_file_size(file);
    file_bcount_param p{};
    p.device = file;
    p.block_size = bs;
    p.use_pool = one_task ? 0 : 1;
    p.readers = &k_os_file_readers;
    pl_error err{};
    file_bcount *job = file_bcount_open(&p, &err);
    int rc = job != nullptr ? 0 : 1;
    const int64_t batch = static_cast<int64_t>(bs * per);
    for (int64_t pos = 0; rc == 0 && pos < size; pos += batch) {
        const int64_t n = size - pos < batch ? size - pos : batch;
        if (file_bcount_cal(job, pos, static_cast<uint64_t>(n)) != 0) rc = 1;
    }
    static char text[256 * 17 + 1];
    if (rc == 0 && file_bcount_get_ctx(job, text, sizeof text) == 0) puts(text);
    if (rc != 0) fprintf(stderr, "count failed: %d %s\n", err.code, errp_get_str(&err));
    file_bcount_close(job);
    os_file_close(file);
    return rc;
}

int fill(int argc, char **argv) {
    const uint64_t bytes = strtoull(argv[3], nullptr, 0);
    const uint64_t piece = argc > 4 ? strtoull(argv[4], nullptr, 0) : 2 << 20;
    os_file *file = os_file_open(argv[2], OS_FILE_O_WRONLY);
    if (file == nullptr) {
        fprintf(stderr, "cannot open %s\n", argv[2]);
        return 2;
    }
    pl_error err{};
    pwritex w{};
    w.errp = &err;
    int rc = pwritex_init(&w, file, PWRITEX_RANDOM, piece) == 0 ? 0 : 1;
    if (rc == 0 && pwritex_exec(&w, 0, bytes) != static_cast<int64_t>(bytes)) rc = 1;
    if (rc != 0) fprintf(stderr, "fill failed: %d %s\n", err.code, errp_get_str(&err));
    pwritex_exit(&w);
    os_file_close(file);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "count") == 0) return count(argc, argv);
    if (argc >= 4 && strcmp(argv[1], "fill") == 0) return fill(argc, argv);
    fprintf(stderr,
            "usage: %s count FILE [BLOCK_SIZE [BLOCKS_PER_BATCH [ONE_TASK]]]\n"
            "       %s fill PATH BYTES [PIECE]\n",
            argv[0], argv[0]);
    return 2;
}
