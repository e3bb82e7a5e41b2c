// The platform's three sorts against std::sort and std::stable_sort over sizes, patterns and
// widths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "libpal/basic/sort.h"

namespace {

// A key and a payload of the width under test; only the key is compared.
template <size_t W>
struct Elem {
    uint32_t key;
    // Pads each element to W bytes, so the width changes the cost of moving elements while
    // comparison stays on the key; for W = 24 the payload is 20 bytes.
    unsigned char payload[W - sizeof(uint32_t)];
};
// Width 4 has its own form because W - sizeof(uint32_t) would give a zero-length array, which
// standard C++ does not allow.
template <>
struct Elem<4> {
    uint32_t key;
};

template <class T>
int cmp_key(const void *a, const void *b, void *) {
    const uint32_t x = static_cast<const T *>(a)->key, y = static_cast<const T *>(b)->key;
    // Compares rather than subtracts, so keys far apart keep their sign: x = 0, y = 0xffffffff
    // gives -1, equal keys give 0.
    return x < y ? -1 : x > y;
}

enum Pattern : int64_t { kRandom, kSorted, kReversed, kFewKeys, kOrganPipe, kSawtooth };

template <class T>
std::vector<T> make_input(size_t n, int64_t pattern) {
    // The fixed seed gives every algorithm and every run the same input for a given size and
    // pattern.
    std::mt19937 rng(42);
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t k = 0;
        switch (pattern) {
            case kRandom:
                k = rng();
                break;
            case kSorted:
                k = static_cast<uint32_t>(i);
                break;
            case kReversed:
                k = static_cast<uint32_t>(n - i);
                break;
            case kFewKeys:
                // Only keys 0 to 7, so nearly every element has duplicates, which separates the
                // stable sorts from the others.
                k = rng() % 8;
                break;
            case kOrganPipe:
                // Rises then falls: for n = 1024, keys go 0 to 511, then 512 down to 1.
                k = static_cast<uint32_t>(i < n / 2 ? i : n - i);
                break;
            case kSawtooth:
                // Repeating sorted runs: for n = 1024, one run 0 to 999, then 0 to 23.
                k = static_cast<uint32_t>(i % 1000);
                break;
        }
        // Zeroes the payload, so each copy of the input has the same bytes.
        memset(&v[i], 0, sizeof(T));
        v[i].key = k;
    }
    return v;
}

enum Algo { kQsort3, kStack, kTimsort, kStdSortFnPtr, kStdStableFnPtr, kStdSortInline };

template <class T, Algo A>
void BM_Sort(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    const auto input = make_input<T>(n, state.range(1));
    std::vector<T> work(n);
    // The std forms get the same out-of-line comparator as the platform's sorts, so the
    // comparison is between algorithms; kStdSortInline shows what inlining adds.
    int (*volatile cmp)(const void *, const void *, void *) = cmp_key<T>;
    for (auto _ : state) {
        // Restores the unsorted input outside the timed part, so each iteration sorts the same
        // data rather than its own sorted output.
        state.PauseTiming();
        work = input;
        state.ResumeTiming();
        switch (A) {
            case kQsort3:
                pl_qsort3_r(work.data(), n, sizeof(T), cmp, nullptr);
                break;
            case kStack:
                pl_qsort_stack_r(work.data(), n, sizeof(T), cmp, nullptr);
                break;
            case kTimsort:
                pl_timsort_r(work.data(), n, sizeof(T), cmp, nullptr);
                break;
            case kStdSortFnPtr:
                std::sort(work.begin(), work.end(),
                          [cmp](const T &a, const T &b) { return cmp(&a, &b, nullptr) < 0; });
                break;
            case kStdStableFnPtr:
                std::stable_sort(work.begin(), work.end(), [cmp](const T &a, const T &b) {
                    return cmp(&a, &b, nullptr) < 0;
                });
                break;
            case kStdSortInline:
                std::sort(work.begin(), work.end(),
                          [](const T &a, const T &b) { return a.key < b.key; });
                break;
        }
        // Marks the sorted buffer as used, so the sort cannot be dropped.
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    // Counts elements, so the rate is elements sorted per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void Args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"n", "pattern"});
    // Three sizes times six patterns gives 18 argument pairs for each benchmark.
    for (int64_t n : {1 << 10, 1 << 16, 1 << 20}) {
        for (int64_t p : {kRandom, kSorted, kReversed, kFewKeys, kOrganPipe, kSawtooth}) {
            b->Args({n, p});
        }
    }
}

// Registers all six algorithms for one width; the four widths below give 24 benchmarks of 18 runs
// each.
#define SORT_BENCHES(W)                                                 \
    BENCHMARK_TEMPLATE(BM_Sort, Elem<W>, kQsort3)->Apply(Args);         \
    BENCHMARK_TEMPLATE(BM_Sort, Elem<W>, kStack)->Apply(Args);          \
    BENCHMARK_TEMPLATE(BM_Sort, Elem<W>, kTimsort)->Apply(Args);        \
    BENCHMARK_TEMPLATE(BM_Sort, Elem<W>, kStdSortFnPtr)->Apply(Args);   \
    BENCHMARK_TEMPLATE(BM_Sort, Elem<W>, kStdStableFnPtr)->Apply(Args); \
    BENCHMARK_TEMPLATE(BM_Sort, Elem<W>, kStdSortInline)->Apply(Args);

// 4, 8 and 16 bytes take the word-sized element moves, 24 the generic one.
SORT_BENCHES(4)
SORT_BENCHES(8)
SORT_BENCHES(16)
SORT_BENCHES(24)

}  // namespace
