// The JTZ driver's byte paths on the mixed corpus ($JT_BENCH_CORPUS) in 2 MiB blocks, one
// thread, through the drivers' slots as a copy drives them: plain file to a new image, image to
// nothing and to a file, image to image with the blocks passed through packed; and 1000 random
// 4 KiB reads of a 4 GiB sparse image, timed per quarter of the image. Files go to
// $JT_BENCH_DIR. bench/jtz_vs_lz4.sh runs it next to lz4 and dd.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "libblock/bd_file.h"
#include "libblock/bd_jtz.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file_flag.h"

namespace {

constexpr int64_t kBlock = 2 << 20;
constexpr uint32_t kCreate = OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_TRUNC;

std::string env_or(const char *name, const char *def) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : def;
}

std::string work(const char *name) {
    return env_or("JT_BENCH_DIR", "/tmp") + "/" + name;
}

// A device opened through a driver's slots, as the block-device layer opens it.
struct Dev {
    bd_dev dev{};
    explicit Dev(const bd_drv *drv, const std::string &path, uint32_t flags) {
        dev.drv = drv;
        dev.sector_size = 512;
        bd_open_args args{};
        args.flags = flags;
        args.dev = &dev;
        dev.handle = drv->bdrv_open(path.c_str(), &args);
    }
    ~Dev() {
        if (dev.handle != nullptr) dev.drv->bdrv_close(dev.handle);
    }
    bool ok(benchmark::State &state) {
        if (dev.handle == nullptr) state.SkipWithError(errp_get_str(&dev.err));
        return dev.handle != nullptr;
    }
    int64_t read(int64_t off, void *buf, size_t len) {
        return dev.drv->bdrv_pread(&dev, dev.handle, off, buf, len);
    }
    int64_t write(int64_t off, const void *buf, size_t len) {
        return dev.drv->bdrv_pwrite(&dev, dev.handle, off, buf, len);
    }
    int64_t ioctl(int code, void *arg = nullptr, size_t size = 0) {
        return dev.drv->bdrv_ioctl(&dev, dev.handle, code, arg, size);
    }
    bool new_image(benchmark::State &state, int64_t block_len) {
        bd_pack_info pi{1, 1, 512, block_len};
        if (ioctl(BLOCK_SET_PACK_INFO, &pi, sizeof(pi)) == 0) return true;
        state.SkipWithError(errp_get_str(&dev.err));
        return false;
    }
};

// One page-aligned buffer per run, as the copy allocates it.
struct Buffer {
    uint8_t *p = static_cast<uint8_t *>(os_malloc_align(2 * kBlock, 4096));
    ~Buffer() { os_free_align(p); }
};

// Copies every block of in to out through pread and pwrite; the bytes moved, or -1.
int64_t copy_plain(Dev &in, Dev &out, uint8_t *buf) {
    int64_t off = 0;
    for (int64_t n; (n = in.read(off, buf, kBlock)) > 0; off += n)
        if (out.write(off, buf, static_cast<size_t>(n)) != n) return -1;
    return off;
}

void BM_jtz_pack_new(benchmark::State &state) {
    Buffer buf;
    const std::string corpus = env_or("JT_BENCH_CORPUS", "");
    for (auto _ : state) {
        Dev in(bdrv_file_init(), corpus, OS_FILE_O_RDONLY);
        Dev out(bdrv_jtz_init(), work("bench.jtz"), kCreate);
        if (!in.ok(state) || !out.ok(state) || !out.new_image(state, kBlock)) return;
        const int64_t n = copy_plain(in, out, buf.p);
        if (n < 0 || out.ioctl(BLOCK_FINISH) != 0) return state.SkipWithError("pack failed");
        state.SetBytesProcessed(state.bytes_processed() + n);
    }
}

void BM_jtz_read_null(benchmark::State &state) {
    Buffer buf;
    for (auto _ : state) {
        Dev in(bdrv_jtz_init(), work("bench.jtz"), OS_FILE_O_RDONLY);
        if (!in.ok(state)) return;
        int64_t off = 0;
        for (int64_t n; (n = in.read(off, buf.p, kBlock)) > 0;) off += n;
        state.SetBytesProcessed(state.bytes_processed() + off);
    }
}

void BM_jtz_read_file(benchmark::State &state) {
    Buffer buf;
    for (auto _ : state) {
        Dev in(bdrv_jtz_init(), work("bench.jtz"), OS_FILE_O_RDONLY);
        Dev out(bdrv_file_init(), work("bench.raw"), kCreate);
        if (!in.ok(state) || !out.ok(state)) return;
        const int64_t n = copy_plain(in, out, buf.p);
        if (n < 0) return state.SkipWithError("unpack failed");
        state.SetBytesProcessed(state.bytes_processed() + n);
    }
}

// Image to new image with the blocks as they are stored; the rate counts the image file's
// bytes, as a copy of the file would.
void BM_jtz_pass(benchmark::State &state) {
    Buffer buf;
    for (auto _ : state) {
        Dev in(bdrv_jtz_init(), work("bench.jtz"), OS_FILE_O_RDONLY);
        Dev out(bdrv_jtz_init(), work("bench_pass.jtz"), kCreate);
        if (!in.ok(state) || !out.ok(state) || !out.new_image(state, kBlock)) return;
        int64_t off = 0;
        for (;;) {
            void *packed = nullptr;
            const int64_t n =
                in.dev.drv->bdrv_readz(&in.dev, in.dev.handle, off, buf.p, 2 * kBlock, &packed);
            if (n <= 0) break;
            if (out.dev.drv->bdrv_writez(&out.dev, out.dev.handle, off, buf.p,
                                         static_cast<size_t>(n), packed) != n)
                return state.SkipWithError("pass failed");
            off += n;
        }
        if (out.ioctl(BLOCK_FINISH) != 0) return state.SkipWithError("finish failed");
        state.SetBytesProcessed(
            state.bytes_processed() +
            static_cast<int64_t>(std::filesystem::file_size(work("bench.jtz"))));
    }
}

// 4 GiB of zeros with a marker per block, then 1000 reads of 4 KiB at random offsets: the mean
// time per read in each quarter of the image, which the index keeps from growing with the
// offset.
void BM_jtz_random_reads(benchmark::State &state) {
    const std::string img = work("bench_sparse.jtz");
    constexpr int64_t kSize = int64_t{4} << 30;
    {
        Buffer buf;
        std::fill(buf.p, buf.p + kBlock, 0);
        Dev out(bdrv_jtz_init(), img, kCreate);
        if (!out.ok(state) || !out.new_image(state, kBlock)) return;
        for (int64_t off = 0; off < kSize; off += kBlock) {
            std::memcpy(buf.p, &off, sizeof(off));
            if (out.write(off, buf.p, kBlock) != kBlock) return state.SkipWithError("write failed");
        }
        if (out.ioctl(BLOCK_FINISH) != 0) return state.SkipWithError("finish failed");
    }
    double quarter_us[4] = {}, count[4] = {};
    std::mt19937_64 rng(1);
    uint8_t small[4096];
    for (auto _ : state) {
        Dev in(bdrv_jtz_init(), img, OS_FILE_O_RDONLY);
        if (!in.ok(state)) return;
        for (int i = 0; i < 1000; i++) {
            const int64_t off = static_cast<int64_t>(rng() % (kSize - 4096));
            const auto t0 = std::chrono::steady_clock::now();
            if (in.read(off, small, sizeof(small)) != 4096)
                return state.SkipWithError("read failed");
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count();
            quarter_us[off / (kSize / 4)] += us;
            count[off / (kSize / 4)]++;
        }
    }
    constexpr const char *kNames[4] = {"q1_us", "q2_us", "q3_us", "q4_us"};
    for (int q = 0; q < 4; q++) state.counters[kNames[q]] = quarter_us[q] / std::max(count[q], 1.0);
}

BENCHMARK(BM_jtz_pack_new)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_jtz_read_null)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_jtz_read_file)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_jtz_pass)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_jtz_random_reads)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
