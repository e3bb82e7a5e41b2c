// Process-wide random generators, kernel randomness, GUIDs and fast non-cryptographic hashes.
//
// Two kinds of randomness live here and must not be confused:
// - pl_random_* and pl_rand_* are fast, predictable generators for fills, wipe patterns and
//   test data. Their output can be guessed by anyone who knows roughly when the process
//   started. Never use them for keys, passwords, challenges or anything an attacker must not
//   predict.
// - pl_random_secure reads the kernel's generator (getrandom). Use it for key material,
//   login challenges, the "/dev/random" device and every identifier that must be unique.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of a buffer for a GUID text: 38 characters, the NUL and one spare byte.
constexpr size_t PL_GUID_MAX_STR = 40;

// --- Unpredictable bytes ------------------------------------------------------------------

// Fills buf with len bytes from the kernel's cryptographic generator (getrandom, waiting
// until the kernel has gathered entropy after boot). Returns 0, or -1 (logged) when the
// kernel cannot deliver or buf is null with len > 0. Thread-safe.
int pl_random_secure(void *buf, size_t len);

// --- Xorshift64 generator: fast, shared by all threads, predictable -----------------------

// Sets the state to value - 1; platform start-up seeds it with the time in seconds. A state
// of 0 stays 0 for ever (so pl_random_seed(1) makes every later draw 0).
void pl_random_seed(uint64_t value);
// Next value: x ^= x << 13; x ^= x >> 7; x ^= x << 17. The state is one atomic word, so
// concurrent callers never see a torn state and never receive the same step twice.
uint64_t pl_random_u64();
uint32_t pl_random_u32();  // low 32 bits of pl_random_u64
// Stores the next count values of the sequence in out, as one run that no other thread
// interleaves with (the run is claimed in slices of a few hundred values).
void pl_random_u64_run(uint64_t *out, size_t count);
// len - 1 characters of [0-9a-zA-Z] (or [0-9a-f] for the hex form) and a NUL; a length
// below 2 leaves buf untouched. Not for secrets: see the note at the top.
void pl_random_str(char *buf, size_t len);
void pl_random_hex_str(char *buf, size_t len);

// --- Values from the C library's rand() ---------------------------------------------------

// (low 16 bits of one rand()) << 16 | (low 16 bits of a second).
uint32_t pl_rand_u32();
// Four rand() values, their low 16 bits placed at bits 48-63, 32-47, 16-31 and 0-15.
uint64_t pl_rand_u64();
// A value v with low <= v < high, uniformly drawn from pl_rand_u32. low >= high is an
// argument fault: logged, the result is low.
uint32_t pl_rand_range(uint32_t low, uint32_t high);

// --- GUIDs --------------------------------------------------------------------------------

// Fills the 16 bytes of a new random GUID from the kernel's generator; two calls never
// agree, whatever the clock says. len other than 16, or no kernel randomness, is a fatal
// stop. Leaves the C library's rand() sequence alone.
void guid_get_buf(void *buf, size_t len);
// "{%08X-%04X-%04X-%04X-%04X%04X%04X}": the 32-bit word at byte 0, then the 16-bit words at
// bytes 4, 6, 8, 10, 12 and 14, each read little-endian. size < PL_GUID_MAX_STR is a fatal
// stop. Returns out.
char *guid_fmt_str(const void *guid, char *out, size_t size);
// The text of a fresh GUID; the same size rule. Returns out.
char *guid_new_str(char *out, size_t size);

// --- Fast hashes (not cryptographic) ------------------------------------------------------

// MurmurHash2, 32-bit, seed 0x0badcafe; 0 for null data or length 0. The hash of the maps.
uint32_t hash_murmur2(const void *data, size_t len);
// SipHash-2-4 with an all-zero 128-bit key.
uint64_t hash_siphash(const void *data, size_t len);
// MurmurHash3 x86_128 with seed 0: the first two 32-bit words of the result, h1 in the low
// and h2 in the high half.
uint64_t hash_murmur3_128(const void *data, size_t len);

// The general forms behind the three hashes above, with the seed or key as a parameter.
uint32_t hash_murmur2_seed(const void *data, size_t len, uint32_t seed);
uint64_t hash_siphash_key(const void *data, size_t len, const uint8_t key[16]);
// out receives the 16-byte result: h1, h2, h3, h4, each stored little-endian.
void hash_murmur3_x86_128(const void *data, size_t len, uint32_t seed, uint8_t out[16]);

// --- Lagged Fibonacci generator -----------------------------------------------------------

// 31 words seeded from a 64-bit linear congruential sequence; bit 0 of the first word set.
// Guarded by a lock, so it may be drawn from any thread.
void pl_lfib_seed(uint64_t seed);
uint32_t pl_lfib_next();
