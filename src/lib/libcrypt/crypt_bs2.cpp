// The sector cipher: AES-256-XTS per 512-byte unit with one key, on the calling thread or
// sliced over the handle's thread pool.
#include "libcrypt/crypt_bs2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/env/malloc.h"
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

#define CRYPT_LOG(level, ...) PL_LOG((level), "crypt", __VA_ARGS__)

}  // namespace

struct cipher_aes {
    EVP_CIPHER_CTX *enc;  // encrypts data blocks and every tweak
    EVP_CIPHER_CTX *dec;
    alignas(64) uint8_t tweaks[kPieceBytes];          // the tweak of every block of a piece
    alignas(64) uint8_t seeds[kPieceUnits * kBlock];  // unit numbers, then their first tweaks
};

namespace {

void aes_free(cipher_aes *aes) {
    if (aes == nullptr) return;
    EVP_CIPHER_CTX_free(aes->enc);  // wipes the key schedule
    EVP_CIPHER_CTX_free(aes->dec);
    OPENSSL_cleanse(aes, sizeof *aes);
    os_free_align(aes);
}

cipher_aes *aes_new() {
    auto *aes = static_cast<cipher_aes *>(os_malloc0_align(sizeof(cipher_aes), 64));
    if (aes == nullptr) return nullptr;
    aes->enc = EVP_CIPHER_CTX_new();
    aes->dec = EVP_CIPHER_CTX_new();
    if (aes->enc == nullptr || aes->dec == nullptr) {
        aes_free(aes);
        return nullptr;
    }
    return aes;
}

int aes_setkey(cipher_aes *aes, const uint8_t *key) {
    // ECB without padding: the XTS layer around it is ours, so a key whose data and tweak
    // halves are one and the same is fine here.
    if (EVP_EncryptInit_ex(aes->enc, EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(aes->dec, EVP_aes_256_ecb(), nullptr, key, nullptr) != 1)
        return -1;
    EVP_CIPHER_CTX_set_padding(aes->enc, 0);
    EVP_CIPHER_CTX_set_padding(aes->dec, 0);
    return 0;
}

// AES over n whole blocks in place in one call: true on success.
bool ecb(EVP_CIPHER_CTX *c, bool decrypt, uint8_t *p, uint64_t n_blocks) {
    int out = 0;
    const int len = static_cast<int>(n_blocks * kBlock);
    const int ok =
        decrypt ? EVP_DecryptUpdate(c, p, &out, p, len) : EVP_EncryptUpdate(c, p, &out, p, len);
    return ok == 1 && out == len;
}

void xor_into(uint8_t *dst, const uint8_t *src, uint64_t len) {
    for (uint64_t i = 0; i < len; i++) dst[i] ^= src[i];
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

}  // namespace

cipher_bs_ctx *cipher_bs_open_workers(const char *name, int32_t workers) {
    if (name == nullptr || strcmp(name, "aes") != 0) return nullptr;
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
    for (int32_t i = 1; i < ctx->workers; i++) {
        // A slice the pool cannot take is done here rather than left as it was.
        if (thead_ctx_create(ctx->pool, task, &ctx->tasks[i]) != 0) task(&ctx->tasks[i]);
    }
    task(&ctx->tasks[0]);
    if (ctx->workers == 1) return ctx->tasks[0].result == 0 ? 0 : -1;
    // The workers write into the caller's buffer, so the call returns only when they are
    // done: a slow pool is reported, never abandoned.
    int w = thread_pool_wait_idle(ctx->pool, kWaitMs);
    if (w != 0) {
        CRYPT_LOG(LOG2_ERR, "thread_pool_wait_idle ret=%d\n", w);
        thread_pool_wait_idle(ctx->pool, -1);
    }
    int result = 0;
    for (int32_t i = 0; i < ctx->workers; i++)
        if (ctx->tasks[i].result != 0) result = -1;
    return result;
}

int cipher_bs_close(cipher_bs_ctx *ctx) {
    if (ctx == nullptr) return 0;
    thread_ctx_exit(ctx->pool);
    if (ctx->key != nullptr) {
        for (int32_t i = 0; i < ctx->workers; i++) aes_free(ctx->key[i]);
    }
    os_free(ctx->key);
    os_free(ctx->tasks);
    ctx->~cipher_bs_ctx();
    os_free(ctx);
    return 0;
}

str_vector *cipher_bs_names() {
    str_vector *vec = str_vector_new(STR_VEC_OWNED);
    if (vec != nullptr && str_vector_push_back(vec, "aes") != 0) {
        str_vector_free(vec);
        return nullptr;
    }
    return vec;
}
