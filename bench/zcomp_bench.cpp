// Packing and unpacking speed of the compression methods on 2 MiB blocks of a mixed corpus
// (run by bench/zcomp_vs_lz4.sh, which names the corpus in JT_BENCH_CORPUS and sets the lz4
// command's own benchmark beside it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpack/zcomp.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file2.h"

namespace {

constexpr size_t kBlock = 2 << 20;

// The corpus in memory, cut into blocks, and each block packed once (for the unpack run).
struct Corpus {
    std::vector<std::vector<char>> blocks, packed;
    size_t bytes = 0;
    std::string error;
};

const Corpus &corpus() {
    static const Corpus c = [] {
        Corpus c;
        const char *path = std::getenv("JT_BENCH_CORPUS");
        if (path == nullptr || *path == '\0') {
            c.error = "JT_BENCH_CORPUS is not set; run bench/zcomp_vs_lz4.sh";
            return c;
        }
        os_file *f = os_file_open(path, OS_FILE_O_RDONLY);
        if (f == nullptr) {
            c.error = std::string("cannot open ") + path;
            return c;
        }
        zcomp_ctx z{};
        z.id = ZCOMP_LZ4;
        zcomp_open_ex(&z);
        for (int64_t off = 0;; off += kBlock) {
            std::vector<char> b(kBlock);
            const int64_t n = os_file_pread(f, b.data(), kBlock, off);
            if (n <= 0) break;
            b.resize(static_cast<size_t>(n));
            std::vector<char> p(static_cast<size_t>(zcomp_pack_bound(static_cast<int>(n))));
            p.resize(static_cast<size_t>(zcomp_pack(&z, b.data(), b.size(), p.data(), p.size())));
            c.bytes += b.size();
            c.blocks.push_back(std::move(b));
            c.packed.push_back(std::move(p));
        }
        zcomp_close(&z);
        os_file_close(f);
        return c;
    }();
    return c;
}

// One pass over the whole corpus per iteration, one context and one output buffer for the run,
// as an image writer or a connection packs.
void BM_zcomp_pack(benchmark::State &state) {
    const Corpus &c = corpus();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    zcomp_ctx z{};
    z.id = ZCOMP_LZ4;
    zcomp_open_ex(&z);
    const size_t cap = static_cast<size_t>(zcomp_pack_bound(kBlock));
    char *out = static_cast<char *>(os_malloc_align(cap, 4096));
    size_t packed = 0;
    for (auto _ : state) {
        packed = 0;
        for (const auto &b : c.blocks) {
            const int n = zcomp_pack(&z, b.data(), b.size(), out, cap);
            benchmark::DoNotOptimize(n);
            packed += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    state.counters["ratio"] = static_cast<double>(c.bytes) / static_cast<double>(packed);
    os_free_align(out);
    zcomp_close(&z);
}

void BM_zcomp_unpack(benchmark::State &state) {
    const Corpus &c = corpus();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    zcomp_ctx z{};
    z.id = ZCOMP_LZ4;
    zcomp_open_ex(&z);
    char *out = static_cast<char *>(os_malloc_align(kBlock, 4096));
    for (auto _ : state) {
        for (size_t i = 0; i < c.packed.size(); i++) {
            const int n = zcomp_unpack(&z, c.packed[i].data(), c.packed[i].size(), out, kBlock);
            if (n != static_cast<int>(c.blocks[i].size()))
                return state.SkipWithError("a block did not unpack to its length");
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    os_free_align(out);
    zcomp_close(&z);
}

BENCHMARK(BM_zcomp_pack)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_zcomp_unpack)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
