// XXH3-128 over the xxHash library, with a state text that is safe to read back.
#include "libpal/hash/xxh3.h"

#include <cstddef>
#include <cstring>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#include <xxh_x86dispatch.h>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_base64.h"

// The state text is the library's state record byte for byte, so the record's layout is part
// of the format: these pin the layout of the library build this program was made with
// (xxHash 0.8.x on 64-bit), and a library with another layout fails to compile here.
static_assert(sizeof(XXH3_state_t) == PL_XXH3_128_STATE_SIZE);
static_assert(alignof(XXH3_state_t) == 64);
static_assert(offsetof(XXH3_state_t, acc) == 0);
static_assert(offsetof(XXH3_state_t, customSecret) == 64);
static_assert(offsetof(XXH3_state_t, buffer) == 256);
static_assert(offsetof(XXH3_state_t, bufferedSize) == 512);
static_assert(offsetof(XXH3_state_t, useSeed) == 516);
static_assert(offsetof(XXH3_state_t, nbStripesSoFar) == 520);
static_assert(offsetof(XXH3_state_t, totalLen) == 528);
static_assert(offsetof(XXH3_state_t, nbStripesPerBlock) == 536);
static_assert(offsetof(XXH3_state_t, secretLimit) == 544);
static_assert(offsetof(XXH3_state_t, seed) == 552);
static_assert(offsetof(XXH3_state_t, reserved64) == 560);
static_assert(offsetof(XXH3_state_t, extSecret) == 568);
static_assert(XXH3_INTERNALBUFFER_SIZE == 256);

namespace {

XXH3_state_t *as_state(pl_xxh3_128_ctx *ctx) {
    return reinterpret_cast<XXH3_state_t *>(ctx);
}

// A freshly reset state: the reference for the fields that every default-secret state shares,
// and the holder of the library's pointer to its default secret.
const XXH3_state_t &fresh_state() {
    static const XXH3_state_t *fresh = [] {
        static XXH3_state_t s;
        memset(&s, 0, sizeof(s));
        XXH3_128bits_reset(&s);
        return &s;
    }();
    return *fresh;
}

// Whether a state read from outside is one that resets and updates can reach: anything else
// would make the library read outside its buffer or secret.
bool state_valid(const XXH3_state_t &s) {
    const XXH3_state_t &f = fresh_state();
    if (s.extSecret != nullptr || s.useSeed != 0 || s.seed != 0 || s.reserved64 != 0) return false;
    if (s.secretLimit != f.secretLimit || s.nbStripesPerBlock != f.nbStripesPerBlock) return false;
    if (s.nbStripesSoFar >= s.nbStripesPerBlock) return false;
    if (s.bufferedSize > XXH3_INTERNALBUFFER_SIZE || s.totalLen < s.bufferedSize) return false;
    if (s.totalLen <= XXH3_INTERNALBUFFER_SIZE) {
        // Until the buffer first overflows, everything fed is still in it.
        return s.bufferedSize == s.totalLen && s.nbStripesSoFar == 0;
    }
    return s.bufferedSize != 0;
}

}  // namespace

pl_xxh3_128_ctx *pl_xxh3_128_new() {
    auto *ctx = static_cast<pl_xxh3_128_ctx *>(os_malloc0_align(sizeof(pl_xxh3_128_ctx), 64));
    if (ctx == nullptr) return nullptr;
    XXH3_128bits_reset(as_state(ctx));
    return ctx;
}

void pl_xxh3_128_free(pl_xxh3_128_ctx *ctx) {
    if (ctx != nullptr) os_free_align(ctx);
}

void pl_xxh3_128_update(pl_xxh3_128_ctx *ctx, const void *data, size_t len) {
    if (len == 0) return;
    XXH3_128bits_update_dispatch(as_state(ctx), data, len);
}

void pl_xxh3_128_final(pl_xxh3_128_ctx *ctx, uint8_t *digest) {
    XXH128_canonical_t canon;
    XXH128_canonicalFromHash(&canon, XXH3_128bits_digest(as_state(ctx)));
    memcpy(digest, canon.digest, sizeof(canon.digest));
}

int pl_xxh3_128_get_ctx(const pl_xxh3_128_ctx *ctx, char *out, size_t size) {
    pl_xxh3_128_ctx copy;
    memcpy(&copy, ctx, sizeof(copy));
    as_state(&copy)->extSecret = nullptr;  // an address: stale in any other process
    if (str_bin_encode_hex(copy.state, sizeof(copy.state), out, size) < 0) {
        PL_LOG(LOG2_ERR, "pal", "str_bin_encode_hex failed\n");
        if (out != nullptr && size > 0) out[0] = '\0';
        return -1;
    }
    return 0;
}

int pl_xxh3_128_set_ctx(pl_xxh3_128_ctx *ctx, const char *text) {
    if (text == nullptr) return -1;
    pl_xxh3_128_ctx t;
    if (strlen(text) != 2 * sizeof(t.state) ||
        str_hex_decode_bin(text, 0, t.state, sizeof(t.state)) !=
            static_cast<int>(sizeof(t.state))) {
        PL_LOG(LOG2_ERR, "pal", "str_hex_decode_bin failed\n");
        return -1;
    }
    if (!state_valid(*as_state(&t))) return -1;
    as_state(&t)->extSecret = fresh_state().extSecret;
    memcpy(ctx, &t, sizeof(t));
    return 0;
}

void pl_xxh3_128(const void *data, size_t len, uint8_t *digest) {
    XXH128_canonical_t canon;
    XXH128_canonicalFromHash(&canon, XXH3_128bits_dispatch(data, len));
    memcpy(digest, canon.digest, sizeof(canon.digest));
}
