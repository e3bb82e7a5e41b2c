// The sector cipher: AES-256 in XTS mode over 512-byte data units, one key serving as data
// key and tweak key, transforming buffers in place; large buffers are cut into slices that the
// handle's own thread pool transforms in parallel.
//
// Format (stored images and the remote server depend on it): data unit n is the 512 bytes at
// byte offset 512 * n of the device. Its tweak is AES-256 encryption, with the key, of n as a
// 64-bit little-endian number followed by 8 zero bytes; each 16-byte block is AES(block ^ T)
// ^ T, and T is then multiplied by x in GF(2^128) (the 16 bytes as a little-endian number
// shifted left by one, 0x87 into the lowest byte when a bit left the top). Bytes after the
// last whole 16-byte block of a buffer stay as they are (no ciphertext stealing).
//
// Threads: one caller at a time per handle; the call returns when every slice is done. Two
// handles are independent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct pcond;
struct pl_error;
struct str_vector;
struct thread_pool;

constexpr int32_t CIPHER_BS_MODE_AES = 1;
// Bytes of one data unit.
constexpr uint64_t CIPHER_BS_UNIT = 512;
// Buffers up to this length are transformed on the calling thread.
constexpr uint64_t CIPHER_BS_DIRECT_MAX = 65536;
// Key bytes read by cipher_setkey.
constexpr size_t CIPHER_BS_KEY_SIZE = 32;

struct cipher_bs_ctx;
// The AES state of one work item: its key schedules (one context for encryption, which also
// makes every tweak, one for decryption) and its tweak scratch. Private.
struct cipher_aes;

// A slice of a large call, one per worker; rewritten on every large call.
struct cipher_bs_task {
    int64_t offset;              // byte offset of the slice in the device: a multiple of 512
    uint8_t *data;               // the slice, transformed in place
    uint64_t len;                // bytes
    cipher_bs_ctx *ctx;          // the handle
    cipher_aes *aes;             // this item's key schedules and scratch
    int32_t result;              // 0, or -1 when a piece that this item's task took failed
    std::atomic<uint64_t> next;  // pieces of the slice taken so far, by any item's task
    // Whether the item of the current call is queued for the pool, running (on a worker or
    // the calling thread) or done: see cipher_bs.
    std::atomic<uint32_t> state;
};

// A work item's task: transforms its slice (0 or -1, also stored in the item's result).
using cipher_bs_task_fn = int (*)(void *item);

// Zero-filled at open; owned by whoever opened it.
struct cipher_bs_ctx {
    int32_t mode;                      // CIPHER_BS_MODE_AES
    cipher_aes **key;                  // the key schedules, one set per work item
    int32_t workers;                   // work items: the calling thread and the pool's workers
    cipher_bs_task *tasks;             // one per worker
    thread_pool *pool;                 // "cipher_thread_pool", workers - 1 threads (at least 1)
    uint8_t keyed;                     // cipher_setkey succeeded
    std::atomic<uint8_t> tail_warned;  // the unciphered tail has been reported once
    cipher_bs_task_fn call_task;       // the transform of the current large call
    pcond *item_done;                  // signalled when a pool task finishes its item
};

// Loads libcrypto, whose AES the cipher uses, on the first call (tried once per process): 0,
// or -1 with errp naming the library and why it could not be loaded. The opens below call it.
int cipher_bs_load(pl_error *errp);
// A handle for name "aes" (exactly; anything else gives null without a message) with one
// worker per processor, or null when libcrypto cannot be loaded (cipher_bs_load tells why) or
// memory or the pool fails ("thread_pool_init failed"). Set the key before use.
cipher_bs_ctx *cipher_bs_open(const char *name);
// The same with a chosen worker count (0: one per processor), for callers that must bound
// the threads (tests, benchmarks).
cipher_bs_ctx *cipher_bs_open_workers(const char *name, int32_t workers);
// Builds the key schedules of every work item from the first 32 bytes of key (the caller
// supplies at least CIPHER_BS_KEY_SIZE bytes): 0, or -1 when the mode is not AES or a
// schedule cannot be built.
int cipher_setkey(cipher_bs_ctx *ctx, const uint8_t *key);
// Transform len bytes of buf in place as the data at byte offset of the device (a multiple of
// 512). Up to CIPHER_BS_DIRECT_MAX bytes run on the calling thread, more through cipher_bs.
// A length that is not a multiple of 16 leaves its last len % 16 bytes as they are and logs a
// warning once per handle. 0, or -1 (logged) for a handle without key, a negative or
// unaligned offset, or a failed transform.
int cipher_bs_encrypt(cipher_bs_ctx *ctx, int64_t offset, uint8_t *buf, uint64_t len);
int cipher_bs_decrypt(cipher_bs_ctx *ctx, int64_t offset, uint8_t *buf, uint64_t len);
// Cuts buf into one slice of whole units per worker (the last also takes the units left over
// and any bytes after the last whole unit), hands all but the first to the pool with task,
// does the first on the calling thread, then the items whose tasks have not started yet (the
// pool's tasks find them taken), and waits for the tasks that started, however long that
// takes (the workers write into buf): on a busy machine the call never waits for a worker
// that is not given a processor. A handle of one worker does its one slice on the
// calling thread. The result equals task's transform of the whole buffer on one thread. 0,
// or -1 when a slice failed.
int cipher_bs(cipher_bs_ctx *ctx, int64_t offset, uint8_t *buf, uint64_t len,
              cipher_bs_task_fn task);
// Whether keys set from now on use the processor's AES instructions where it has them (1, the
// default) or libcrypto's block cipher with the tweaks applied around it (0): the previous
// setting. Both give the same bytes; tests run each.
int cipher_bs_cpu_aes(int on);
// The pool tasks: transform the item's slice at the item's byte offset, in pieces, and then
// the pieces of the call's other slices that no other task has taken yet, with the item's own
// key schedules (a slice whose worker started late is finished by the others).
int cipher_bs_encrypt_task(void *item);
int cipher_bs_decrypt_task(void *item);
// Stops the pool, wipes and frees the key schedules, the work items and the handle: 0; null
// accepted.
int cipher_bs_close(cipher_bs_ctx *ctx);
// A new vector holding the supported names ("aes"), or null when memory runs out.
str_vector *cipher_bs_names();
