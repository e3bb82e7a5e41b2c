// The sector cipher: AES-256-XTS per 512-byte unit with one key, on the calling thread or
// sliced over the handle's thread pool.
#include "libcrypt/crypt_bs2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#if defined(__x86_64__)
#include <immintrin.h>
#include <sys/platform/x86.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/cond.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dlopen.h"
#include "libpal/os/os_mem.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr uint64_t kBlock = 16;
constexpr uint64_t kBlocksPerUnit = CIPHER_BS_UNIT / kBlock;
// Units enciphered per library call. The tweaks of a piece are kept beside it; at 16 KiB
// data and tweaks stay in the first-level cache through the three passes (faster here than
// one call over a whole slice, whose passes run from the second-level cache).
constexpr uint64_t kPieceUnits = 32;
constexpr uint64_t kPieceBytes = kPieceUnits * CIPHER_BS_UNIT;
constexpr uint64_t kPieceBlocks = kPieceBytes / kBlock;

// How long a large call waits for its slices before it says so (and goes on waiting).
constexpr int64_t kWaitMs = 120000;

// The pool task of an item in the current call.
enum : uint32_t {
    kItemIdle = 0,    // no call has queued it
    kItemQueued = 1,  // queued, not started
    kItemRunning = 2,
    kItemDone = 3,
};

#define CRYPT_LOG(level, ...) PL_LOG((level), "crypt", __VA_ARGS__)

// The libcrypto functions the cipher calls, typed by its header, bound when the first handle
// opens: a run without a cipher does not load libcrypto.
struct evp_fns {
    decltype(&EVP_CIPHER_CTX_new) ctx_new;
    decltype(&EVP_CIPHER_CTX_free) ctx_free;
    decltype(&EVP_EncryptInit_ex) encrypt_init;
    decltype(&EVP_DecryptInit_ex) decrypt_init;
    decltype(&EVP_CIPHER_CTX_set_padding) set_padding;
    decltype(&EVP_EncryptUpdate) encrypt_update;
    decltype(&EVP_DecryptUpdate) decrypt_update;
    decltype(&EVP_aes_256_ecb) aes_256_ecb;
    decltype(&OPENSSL_cleanse) cleanse;
};
evp_fns g_evp;
os_dl_lib g_evp_lib{.file = "libcrypto.so.3"};
std::once_flag g_evp_once;

}  // namespace

int cipher_bs_load(pl_error *errp) {
    // The table is written inside the once only, before any handle can use it.
    std::call_once(g_evp_once, [] {
        evp_fns &f = g_evp;
        const os_dl_sym syms[] = {
            OS_DL_SYM(f.ctx_new, EVP_CIPHER_CTX_new),
            OS_DL_SYM(f.ctx_free, EVP_CIPHER_CTX_free),
            OS_DL_SYM(f.encrypt_init, EVP_EncryptInit_ex),
            OS_DL_SYM(f.decrypt_init, EVP_DecryptInit_ex),
            OS_DL_SYM(f.set_padding, EVP_CIPHER_CTX_set_padding),
            OS_DL_SYM(f.encrypt_update, EVP_EncryptUpdate),
            OS_DL_SYM(f.decrypt_update, EVP_DecryptUpdate),
            OS_DL_SYM(f.aes_256_ecb, EVP_aes_256_ecb),
            OS_DL_SYM(f.cleanse, OPENSSL_cleanse),
        };
        os_dl_load(&g_evp_lib, syms);
    });
    if (g_evp_lib.handle != nullptr) return 0;
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", g_evp_lib.why);
    return -1;
}

struct cipher_aes {
    EVP_CIPHER_CTX *enc;  // encrypts data blocks and every tweak
    EVP_CIPHER_CTX *dec;
    // The processor's AES instructions, when it has them: both round key schedules, and
    // whether they are set (else libcrypto's ECB serves, with the tweak passes around it).
    alignas(16) uint8_t rk_enc[15 * 16];
    alignas(16) uint8_t rk_dec[15 * 16];
    bool cpu;
    alignas(64) uint8_t tweaks[kPieceBytes];          // the tweak of every block of a piece
    alignas(64) uint8_t seeds[kPieceUnits * kBlock];  // unit numbers, then their first tweaks
};

namespace {

void aes_free(cipher_aes *aes) {
    if (aes == nullptr) return;
    g_evp.ctx_free(aes->enc);  // wipes the key schedule
    g_evp.ctx_free(aes->dec);
    g_evp.cleanse(aes, sizeof *aes);
    os_free_align(aes);
}

cipher_aes *aes_new() {
    auto *aes = static_cast<cipher_aes *>(os_malloc0_align(sizeof(cipher_aes), 64));
    if (aes == nullptr) return nullptr;
    aes->enc = g_evp.ctx_new();
    aes->dec = g_evp.ctx_new();
    if (aes->enc == nullptr || aes->dec == nullptr) {
        aes_free(aes);
        return nullptr;
    }
    return aes;
}

// Whether new handles use the processor's AES instructions (where it has them).
std::atomic<bool> g_cpu_aes{true};

bool cpu_has_aes() {
#if defined(__x86_64__)
    // The C library's record of the processor, made once by the loader.
    static const bool has =
        CPU_FEATURE_ACTIVE(AES) && CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSE4_1);
    return has;
#else
    return false;
#endif
}

#if defined(__x86_64__)
#define JT_AES_TARGET __attribute__((target("aes,pclmul,sse4.1")))

// One step of the AES-256 key expansion: the next even round key from the previous two.
template <int Rcon>
JT_AES_TARGET __m128i expand_even(__m128i prev2, __m128i prev1) {
    __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev1, Rcon), 0xff);
    prev2 = _mm_xor_si128(prev2, _mm_slli_si128(prev2, 4));
    prev2 = _mm_xor_si128(prev2, _mm_slli_si128(prev2, 4));
    prev2 = _mm_xor_si128(prev2, _mm_slli_si128(prev2, 4));
    return _mm_xor_si128(prev2, t);
}

// The odd round key after it.
JT_AES_TARGET __m128i expand_odd(__m128i prev2, __m128i prev1) {
    __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev1, 0), 0xaa);
    prev2 = _mm_xor_si128(prev2, _mm_slli_si128(prev2, 4));
    prev2 = _mm_xor_si128(prev2, _mm_slli_si128(prev2, 4));
    prev2 = _mm_xor_si128(prev2, _mm_slli_si128(prev2, 4));
    return _mm_xor_si128(prev2, t);
}

JT_AES_TARGET void cpu_setkey(cipher_aes *aes, const uint8_t *key) {
    __m128i k[15];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16));
    k[2] = expand_even<0x01>(k[0], k[1]);
    k[3] = expand_odd(k[1], k[2]);
    k[4] = expand_even<0x02>(k[2], k[3]);
    k[5] = expand_odd(k[3], k[4]);
    k[6] = expand_even<0x04>(k[4], k[5]);
    k[7] = expand_odd(k[5], k[6]);
    k[8] = expand_even<0x08>(k[6], k[7]);
    k[9] = expand_odd(k[7], k[8]);
    k[10] = expand_even<0x10>(k[8], k[9]);
    k[11] = expand_odd(k[9], k[10]);
    k[12] = expand_even<0x20>(k[10], k[11]);
    k[13] = expand_odd(k[11], k[12]);
    k[14] = expand_even<0x40>(k[12], k[13]);
    auto *enc = reinterpret_cast<__m128i *>(aes->rk_enc);
    auto *dec = reinterpret_cast<__m128i *>(aes->rk_dec);
    // Decryption runs the rounds backwards with the middle keys mixed back.
    for (int i = 0; i < 15; i++) {
        enc[i] = k[i];
        dec[i] = i == 0 || i == 14 ? k[14 - i] : _mm_aesimc_si128(k[14 - i]);
    }
    g_evp.cleanse(k, sizeof k);
}

// The tweak of the next block: times x in GF(2^128), the 16 bytes a little-endian number.
// Each 32-bit lane shifts left by one and takes the bit that left the lane below; the bit
// that left the top comes back as 0x87 in the lowest byte.
JT_AES_TARGET inline __m128i gf_double(__m128i t) {
    const __m128i carry = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x93);
    return _mm_xor_si128(_mm_slli_epi32(t, 1), _mm_and_si128(carry, _mm_set_epi32(1, 1, 1, 0x87)));
}

// The tweak eight blocks on: times x^8, the byte that leaves the top folded back in by a
// carry-less multiply. Eight tweaks thus advance side by side instead of in one chain.
JT_AES_TARGET inline __m128i gf_times_x8(__m128i t) {
    const __m128i top = _mm_srli_si128(t, 15);
    return _mm_xor_si128(_mm_slli_si128(t, 1),
                         _mm_clmulepi64_si128(top, _mm_cvtsi32_si128(0x87), 0x00));
}

// N blocks through all rounds side by side: the rounds of one block wait for each other, so
// several blocks keep the processor's AES unit busy.
template <int N, bool Decrypt>
JT_AES_TARGET inline void rounds(const __m128i *rk, __m128i *b) {
    for (int i = 0; i < N; i++) b[i] = _mm_xor_si128(b[i], rk[0]);
    for (int r = 1; r < 14; r++) {
        for (int i = 0; i < N; i++) {
            b[i] = Decrypt ? _mm_aesdec_si128(b[i], rk[r]) : _mm_aesenc_si128(b[i], rk[r]);
        }
    }
    for (int i = 0; i < N; i++) {
        b[i] = Decrypt ? _mm_aesdeclast_si128(b[i], rk[14]) : _mm_aesenclast_si128(b[i], rk[14]);
    }
}

// N blocks at p with tweaks tw.
template <int N, bool Decrypt>
JT_AES_TARGET inline void xts_blocks(const __m128i *rk, uint8_t *p, const __m128i *tw) {
    __m128i b[N];
    for (int i = 0; i < N; i++) {
        b[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p) + i), tw[i]);
    }
    rounds<N, Decrypt>(rk, b);
    for (int i = 0; i < N; i++) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p) + i, _mm_xor_si128(b[i], tw[i]));
    }
}

// Whole blocks from unit on, all in one pass: the data is loaded once, tweaked, enciphered,
// tweaked again and stored while it is in registers.
template <bool Decrypt>
JT_AES_TARGET void cpu_xts(const cipher_aes *aes, uint64_t unit, uint8_t *data, uint64_t n_blocks) {
    const auto *enc = reinterpret_cast<const __m128i *>(aes->rk_enc);
    const auto *rk = reinterpret_cast<const __m128i *>(Decrypt ? aes->rk_dec : aes->rk_enc);
    constexpr int kSeeds = 8;
    constexpr int kGroup = 8;
    for (uint64_t done = 0; done < n_blocks; unit += kSeeds) {
        // The first tweaks of up to eight units at once.
        __m128i seed[kSeeds];
        for (int i = 0; i < kSeeds; i++) {
            seed[i] = _mm_set_epi64x(0, static_cast<int64_t>(unit + i));
        }
        rounds<kSeeds, false>(enc, seed);
        for (int i = 0; i < kSeeds && done < n_blocks; i++) {
            __m128i tw[kGroup];
            tw[0] = seed[i];
            for (int k = 1; k < kGroup; k++) tw[k] = gf_double(tw[k - 1]);
            uint8_t *p = data + done * kBlock;
            const uint64_t n = std::min(kBlocksPerUnit, n_blocks - done);
            uint64_t b = 0;
            for (; b + kGroup <= n; b += kGroup) {
                xts_blocks<kGroup, Decrypt>(rk, p + b * kBlock, tw);
                for (int k = 0; k < kGroup; k++) tw[k] = gf_times_x8(tw[k]);
            }
            // A unit that the data cuts short.
            for (int k = 0; b < n; b++, k++) xts_blocks<1, Decrypt>(rk, p + b * kBlock, &tw[k]);
            done += n;
        }
    }
}
#endif

int aes_setkey(cipher_aes *aes, const uint8_t *key) {
#if defined(__x86_64__)
    aes->cpu = g_cpu_aes.load() && cpu_has_aes();
    if (aes->cpu) cpu_setkey(aes, key);
#endif
    // ECB without padding: the XTS layer around it is ours, so a key whose data and tweak
    // halves are one and the same is fine here.
    if (g_evp.encrypt_init(aes->enc, g_evp.aes_256_ecb(), nullptr, key, nullptr) != 1 ||
        g_evp.decrypt_init(aes->dec, g_evp.aes_256_ecb(), nullptr, key, nullptr) != 1)
        return -1;
    g_evp.set_padding(aes->enc, 0);
    g_evp.set_padding(aes->dec, 0);
    return 0;
}

// AES over n whole blocks in place in one call: true on success.
bool ecb(EVP_CIPHER_CTX *c, bool decrypt, uint8_t *p, uint64_t n_blocks) {
    int out = 0;
    const int len = static_cast<int>(n_blocks * kBlock);
    const int ok = decrypt ? g_evp.decrypt_update(c, p, &out, p, len)
                           : g_evp.encrypt_update(c, p, &out, p, len);
    return ok == 1 && out == len;
}

// Two 64-bit lanes at a time (one vector register where the processor has them): len is a
// multiple of 16.
using u64x2 = uint64_t __attribute__((vector_size(16)));
void xor_into(uint8_t *dst, const uint8_t *src, uint64_t len) {
    for (uint64_t i = 0; i < len; i += 16) {
        u64x2 a, b;
        memcpy(&a, dst + i, 16);
        memcpy(&b, src + i, 16);
        a ^= b;
        memcpy(dst + i, &a, 16);
    }
}

// The tweak of every block of a piece into aes->tweaks, from the first tweak of each unit in
// aes->seeds. Each unit's chain of doublings depends on its previous step only, so a group of
// units is advanced side by side to keep the processor's arithmetic units busy.
void make_tweaks(cipher_aes *aes, uint64_t units) {
    constexpr uint64_t kGroup = 8;
    for (uint64_t first = 0; first < units; first += kGroup) {
        const uint64_t g = std::min(kGroup, units - first);
        uint64_t lo[kGroup];
        uint64_t hi[kGroup];
        for (uint64_t u = 0; u < g; u++) {
            lo[u] = load_le<uint64_t>(aes->seeds + (first + u) * kBlock);
            hi[u] = load_le<uint64_t>(aes->seeds + (first + u) * kBlock + 8);
        }
        // Whole units, also for a last unit that the piece cuts short: the scratch holds
        // kPieceUnits whole units, and tweaks past the data are never read.
        for (uint64_t j = 0; j < kBlocksPerUnit; j++) {
            for (uint64_t u = 0; u < g; u++) {
                uint8_t *tw = aes->tweaks + ((first + u) * kBlocksPerUnit + j) * kBlock;
                store_le<uint64_t>(tw, lo[u]);
                store_le<uint64_t>(tw + 8, hi[u]);
                const uint64_t carry = hi[u] >> 63;
                hi[u] = hi[u] << 1 | lo[u] >> 63;
                lo[u] = lo[u] << 1 ^ (0x87 & (0 - carry));
            }
        }
    }
}

// One piece: at most kPieceUnits units starting at unit, n_blocks whole blocks of data.
bool xts_piece(cipher_aes *aes, bool decrypt, uint64_t unit, uint8_t *data, uint64_t n_blocks) {
#if defined(__x86_64__)
    if (aes->cpu) {
        if (decrypt) {
            cpu_xts<true>(aes, unit, data, n_blocks);
        } else {
            cpu_xts<false>(aes, unit, data, n_blocks);
        }
        return true;
    }
#endif
    const uint64_t units = (n_blocks + kBlocksPerUnit - 1) / kBlocksPerUnit;
    // Every unit's first tweak in one call: AES(unit number, 8 zero bytes).
    for (uint64_t u = 0; u < units; u++) {
        store_le<uint64_t>(aes->seeds + u * kBlock, unit + u);
        store_le<uint64_t>(aes->seeds + u * kBlock + 8, 0);
    }
    if (!ecb(aes->enc, false, aes->seeds, units)) return false;
    make_tweaks(aes, units);
    const uint64_t bytes = n_blocks * kBlock;
    xor_into(data, aes->tweaks, bytes);
    if (!ecb(decrypt ? aes->dec : aes->enc, decrypt, data, n_blocks)) return false;
    xor_into(data, aes->tweaks, bytes);
    return true;
}

// Points item t at a slice and makes all of its pieces free to take.
void set_slice(cipher_bs_task *t, int64_t offset, uint8_t *data, uint64_t len) {
    t->offset = offset;
    t->data = data;
    t->len = len;
    t->result = 0;
    t->next.store(0, std::memory_order_relaxed);
}

// Transforms the pieces of the call's slices that nobody has taken yet, its own item's slice
// first, then the others' in turn, with its own item's key schedules and scratch. A worker
// that started late, or lost its processor for a while, thus holds up no more than the piece
// it is in: the others finish its slice. A failed piece fails the own item.
int run_task(void *arg, bool decrypt) {
    auto *self = static_cast<cipher_bs_task *>(arg);
    cipher_bs_ctx *ctx = self->ctx;
    const int32_t own = static_cast<int32_t>(self - ctx->tasks);
    for (int32_t k = 0; k < ctx->workers; k++) {
        cipher_bs_task *t = &ctx->tasks[(own + k) % ctx->workers];
        const uint64_t blocks = t->len / kBlock;
        const uint64_t pieces = (blocks + kPieceBlocks - 1) / kPieceBlocks;
        for (uint64_t p; (p = t->next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            const uint64_t first = p * kPieceBlocks;
            const uint64_t n = std::min(kPieceBlocks, blocks - first);
            const uint64_t unit =
                static_cast<uint64_t>(t->offset) / CIPHER_BS_UNIT + p * kPieceUnits;
            if (!xts_piece(self->aes, decrypt, unit, t->data + first * kBlock, n))
                self->result = -1;
        }
    }
    return self->result;
}

// Checks and the once-per-handle note of an unciphered tail, then the transform.
int transform(cipher_bs_ctx *ctx, int64_t offset, uint8_t *buf, uint64_t len, bool decrypt) {
    if (ctx == nullptr || ctx->keyed == 0) {
        CRYPT_LOG(LOG2_ERR, "cipher without key\n");
        return -1;
    }
    if (offset < 0 || offset % static_cast<int64_t>(CIPHER_BS_UNIT) != 0 ||
        len > static_cast<uint64_t>(INT64_MAX - offset) || (len > 0 && buf == nullptr)) {
        CRYPT_LOG(LOG2_ERR, "offset=%ld len=%lu: not a data unit start\n",
                  static_cast<long>(offset), static_cast<unsigned long>(len));
        return -1;
    }
    if (len % kBlock != 0 && ctx->tail_warned.exchange(1) == 0) {
        CRYPT_LOG(LOG2_WARN,
                  "len=%lu: the last %lu bytes are not a whole cipher block and stay as they are\n",
                  static_cast<unsigned long>(len), static_cast<unsigned long>(len % kBlock));
    }
    if (len <= CIPHER_BS_DIRECT_MAX) {
        cipher_bs_task *t = &ctx->tasks[0];
        set_slice(t, offset, buf, len);
        return run_task(t, decrypt);
    }
    return cipher_bs(ctx, offset, buf, len,
                     decrypt ? cipher_bs_decrypt_task : cipher_bs_encrypt_task);
}

// A pool task: runs the call's transform for its item, unless the calling thread took the
// item over (the task started too late) or another task already ran it. An item queued by an
// earlier call that starts during a later one runs that call's item: the item is the same.
int item_task(void *arg) {
    auto *t = static_cast<cipher_bs_task *>(arg);
    uint32_t queued = kItemQueued;
    if (!t->state.compare_exchange_strong(queued, kItemRunning, std::memory_order_acquire)) {
        return 0;
    }
    t->ctx->call_task(t);
    t->state.store(kItemDone, std::memory_order_release);
    pcond_signal(t->ctx->item_done);
    return 0;
}

}  // namespace

cipher_bs_ctx *cipher_bs_open_workers(const char *name, int32_t workers) {
    if (name == nullptr || strcmp(name, "aes") != 0 || cipher_bs_load(nullptr) != 0) return nullptr;
    if (workers <= 0) workers = std::max(1, os_get_cpu_count());
    void *mem = os_malloc0(sizeof(cipher_bs_ctx));
    if (mem == nullptr) return nullptr;
    auto *ctx = new (mem) cipher_bs_ctx{};
    ctx->mode = CIPHER_BS_MODE_AES;
    ctx->workers = workers;
    ctx->key =
        static_cast<cipher_aes **>(os_calloc(static_cast<size_t>(workers), sizeof(cipher_aes *)));
    ctx->tasks = static_cast<cipher_bs_task *>(
        os_calloc(static_cast<size_t>(workers), sizeof(cipher_bs_task)));
    if (ctx->key == nullptr || ctx->tasks == nullptr) {
        cipher_bs_close(ctx);
        return nullptr;
    }
    for (int32_t i = 0; i < workers; i++) {
        if ((ctx->key[i] = aes_new()) == nullptr) {
            cipher_bs_close(ctx);
            return nullptr;
        }
        new (&ctx->tasks[i]) cipher_bs_task{};
        ctx->tasks[i].ctx = ctx;
        ctx->tasks[i].aes = ctx->key[i];
    }
    // The calling thread works too (cipher_bs): the pool has the other workers' threads.
    thread_pool_param pp{workers > 1 ? workers - 1 : 1, "cipher_thread_pool", nullptr};
    if ((ctx->item_done = pcond_init()) == nullptr) {
        cipher_bs_close(ctx);
        return nullptr;
    }
    if ((ctx->pool = thread_pool_init(&pp)) == nullptr) {
        CRYPT_LOG(LOG2_ERR, "thread_pool_init failed\n");
        cipher_bs_close(ctx);
        return nullptr;
    }
    return ctx;
}

cipher_bs_ctx *cipher_bs_open(const char *name) {
    return cipher_bs_open_workers(name, 0);
}

int cipher_setkey(cipher_bs_ctx *ctx, const uint8_t *key) {
    if (ctx == nullptr || key == nullptr || ctx->mode != CIPHER_BS_MODE_AES) return -1;
    ctx->keyed = 0;
    for (int32_t i = 0; i < ctx->workers; i++) {
        if (aes_setkey(ctx->key[i], key) != 0) {
            CRYPT_LOG(LOG2_ERR, "AES-256 key schedule failed\n");
            return -1;
        }
    }
    ctx->keyed = 1;
    return 0;
}

int cipher_bs_encrypt(cipher_bs_ctx *ctx, int64_t offset, uint8_t *buf, uint64_t len) {
    return transform(ctx, offset, buf, len, false);
}

int cipher_bs_decrypt(cipher_bs_ctx *ctx, int64_t offset, uint8_t *buf, uint64_t len) {
    return transform(ctx, offset, buf, len, true);
}

int cipher_bs_encrypt_task(void *item) {
    return run_task(item, false);
}

int cipher_bs_decrypt_task(void *item) {
    return run_task(item, true);
}

int cipher_bs(cipher_bs_ctx *ctx, int64_t offset, uint8_t *buf, uint64_t len,
              cipher_bs_task_fn task) {
    if (ctx == nullptr || task == nullptr || (len > 0 && buf == nullptr)) return -1;
    const uint64_t units = len / CIPHER_BS_UNIT;
    const uint64_t per = units / static_cast<uint64_t>(ctx->workers);
    for (int32_t i = 0; i < ctx->workers; i++) {
        cipher_bs_task *t = &ctx->tasks[i];
        const uint64_t skip = per * CIPHER_BS_UNIT * static_cast<uint64_t>(i);
        set_slice(t, offset + static_cast<int64_t>(skip), buf + skip,
                  i + 1 < ctx->workers ? per * CIPHER_BS_UNIT : len - skip);
    }
    // The calling thread is one of the workers: the pool takes the other slices, and this
    // thread does the first while they run, then helps with theirs, instead of only waiting
    // for them. A handle of one worker thus does its one slice here without any hand-over.
    ctx->call_task = task;
    for (int32_t i = 1; i < ctx->workers; i++) {
        cipher_bs_task *t = &ctx->tasks[i];
        t->state.store(kItemQueued, std::memory_order_release);
        // A slice the pool cannot take is done here rather than left as it was.
        if (thead_ctx_create(ctx->pool, item_task, t) != 0) item_task(t);
    }
    task(&ctx->tasks[0]);
    // An item whose task has not started is not waited for: this thread runs it (the
    // transform's items have no pieces left by now), and the pool's task finds it taken.
    // Tasks that started finish the pieces they took.
    const uint64_t start = os_get_mono_ms();
    bool told = false;
    for (int32_t i = 1; i < ctx->workers; i++) {
        cipher_bs_task *t = &ctx->tasks[i];
        uint32_t queued = kItemQueued;
        if (t->state.compare_exchange_strong(queued, kItemRunning, std::memory_order_acquire)) {
            task(t);
            t->state.store(kItemDone, std::memory_order_relaxed);
            continue;
        }
        while (t->state.load(std::memory_order_acquire) != kItemDone) {
            pcond_wait(ctx->item_done, 10);
            if (!told && os_get_mono_ms() - start > static_cast<uint64_t>(kWaitMs)) {
                CRYPT_LOG(LOG2_ERR, "slice %d still running after %lld ms\n", i,
                          static_cast<long long>(kWaitMs));
                told = true;
            }
        }
    }
    int result = 0;
    for (int32_t i = 0; i < ctx->workers; i++)
        if (ctx->tasks[i].result != 0) result = -1;
    return result;
}

int cipher_bs_close(cipher_bs_ctx *ctx) {
    if (ctx == nullptr) return 0;
    thread_ctx_exit(ctx->pool);
    pcond_exit(ctx->item_done);
    if (ctx->key != nullptr) {
        for (int32_t i = 0; i < ctx->workers; i++) aes_free(ctx->key[i]);
    }
    os_free(ctx->key);
    os_free(ctx->tasks);
    ctx->~cipher_bs_ctx();
    os_free(ctx);
    return 0;
}

int cipher_bs_cpu_aes(int on) {
    return g_cpu_aes.exchange(on != 0) ? 1 : 0;
}

str_vector *cipher_bs_names() {
    str_vector *vec = str_vector_new(STR_VEC_OWNED);
    if (vec != nullptr && str_vector_push_back(vec, "aes") != 0) {
        str_vector_free(vec);
        return nullptr;
    }
    return vec;
}
