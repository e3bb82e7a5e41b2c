// Random 4 KiB reads of a 4 GiB sparse JTZ image through the driver's slots, timed per quarter
// of the image (the index keeps them from growing with the offset). Files go to
// $JT_BENCH_DIR. bench/jtz_vs_lz4.sh runs it after its whole-jtdd rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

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

BENCHMARK(BM_jtz_random_reads)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
