// Stream encryption of a copy, set up from the environment: one sector cipher for the run,
// applied in place to every block read, at the block's input offset.
#include <cstdlib>
#include <cstring>

#include "libcrypt/crypt_bs2.h"
#include "libdd/libdd_int.h"
#include "libdd/mode.h"
#include "liblog/liblog.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_process.h"
#include "libpal/string/str_mask.h"
#include "libpal/string/str_safe.h"

namespace {

// Wipes the key buffer however set-up ends.
struct key_buf {
    uint8_t bytes[4096] = {};
    ~key_buf() { explicit_bzero(bytes, sizeof(bytes)); }
};

}  // namespace

dd_result dd_crypt_init(dd_ctx *ctx) {
    ctx->crypt_enc = 1;
    const char *env_name = getenv("JT_CRYPT_NAME");
    if (env_name == nullptr) return DD_RES_OK;
    // The key is in memory from here until the process ends: no other process of the user
    // may read it from there.
    os_set_dumpable(0);
    char name[256];
    str_safecopy_trunc(name, sizeof(name), env_name);
    dd_tell(ctx, "JT_CRYPT_NAME=%s\n", name);

    key_buf key;
    const char *env_key = getenv("JT_CRYPT_KEY");
    if (env_key != nullptr) {
        // The key is the text's bytes; a short text leaves zeros after it, never stack bytes.
        memcpy(key.bytes, env_key, strnlen(env_key, sizeof(key.bytes) - 1));
        dd_tell(ctx, "JT_CRYPT_KEY=%s\n", STR_MASK_VALUE);
    } else {
        if (pl_random_secure(key.bytes, CIPHER_BS_KEY_SIZE) != 0) {
            PL_LOG(LOG2_ERR, "dd", "JT_CRYPT_KEY error: no random key from the kernel\n");
            return DD_RES_FAILED;
        }
        dd_warn(
            "JT_CRYPT_KEY is not set: the data is enciphered with a random key that is not "
            "kept, so the output cannot be deciphered\n");
    }

    const char *env_enc = getenv("JT_CRYPT_ENC");
    if (env_enc != nullptr) {
        // A typo must not turn enciphering into deciphering.
        if (strcmp(env_enc, "0") != 0 && strcmp(env_enc, "1") != 0) {
            PL_LOG(LOG2_ERR, "dd", "JT_CRYPT_ENC=[%s] error: 1 enciphers, 0 deciphers\n", env_enc);
            return DD_RES_FAILED;
        }
        ctx->crypt_enc = env_enc[0] - '0';
    }
    dd_tell(ctx, "JT_CRYPT_ENC=%d\n", ctx->crypt_enc);

    if (ctx->ops->buffers && ctx->ibs % DD_CRYPT_UNIT != 0) {
        PL_LOG(LOG2_ERR, "dd", "ibs=%d error: the stream cipher needs ibs in multiples of %lld\n",
               ctx->ibs, static_cast<long long>(DD_CRYPT_UNIT));
        return DD_RES_FAILED;
    }
    ctx->cipher = cipher_bs_open(name);
    // Offsets the operands give are checked before any device opens (an output would be cut);
    // those of conv=resume come from the output and are checked once it is open.
    if (ctx->cipher != nullptr && !(ctx->flags.load() & DD_CONV_RESUME) &&
        dd_crypt_offsets(ctx, dd_skip_offset(ctx), dd_seek_offset(ctx)) != DD_RES_OK)
        return DD_RES_FAILED;
    if (ctx->cipher == nullptr) {
        pl_error why{};
        if (cipher_bs_load(&why) != 0)
            PL_LOG(LOG2_ERR, "dd", "cipher_bs_open [%s] failed: %s\n", name, why.message);
        else
            PL_LOG(LOG2_ERR, "dd", "cipher_bs_open [%s] failed\n", name);
        return DD_RES_FAILED;
    }
    if (cipher_setkey(ctx->cipher, key.bytes) != 0) {
        PL_LOG(LOG2_ERR, "dd", "cipher_setkey failed\n");
        return DD_RES_FAILED;
    }
    return DD_RES_OK;
}

dd_result dd_crypt_buf(dd_ctx *ctx, int64_t offset, uint8_t *buf, uint64_t len) {
    const int r = ctx->crypt_enc ? cipher_bs_encrypt(ctx->cipher, offset, buf, len)
                                 : cipher_bs_decrypt(ctx->cipher, offset, buf, len);
    return r == 0 ? DD_RES_OK : DD_RES_FAILED;
}

void dd_crypt_close(dd_ctx *ctx) {
    cipher_bs_close(ctx->cipher);
    ctx->cipher = nullptr;
}

dd_result dd_crypt_devices(const dd_ctx *ctx) {
    struct side_size {
        const char *name;
        int64_t value;
    };
    const bool two_sided = ctx->ops->reads_in && ctx->ops->out != DD_OUT_NONE &&
                           ctx->ops->out != DD_OUT_MAKE;
    for (const bool input : {true, false}) {
        if (input ? !ctx->ops->reads_in : ctx->ops->out == DD_OUT_NONE) continue;
        if (!bd_opens_enciphered(input ? ctx->in_path : ctx->out_path)) continue;
        // What the side is read or written in: its blocks (a comparison reads the output in
        // the input's), the digest blocks of a comparison, and where it starts.
        const bool by_mbs = ctx->ops->by_digests;
        const side_size sizes[] = {
            {"ibs", input || two_sided || ctx->ops->out == DD_OUT_FILL ? ctx->ibs : 0},
            {"obs", input ? 0 : ctx->obs},
            {"mbs", by_mbs ? ctx->mbs : 0},
            {input ? "skip offset" : "seek offset",
             // conv=resume takes its offsets from the output, at its open.
             dd_has(ctx, DD_CONV_RESUME) ? 0
             : input                     ? dd_skip_offset(ctx)
                                         : dd_seek_offset(ctx)},
        };
        for (const side_size &s : sizes) {
            // (An offset out of range is refused with the offsets.)
            if (s.value < 0 || s.value % DD_CRYPT_UNIT == 0) continue;
            PL_LOG(LOG2_ERR, "dd",
                   "%s=%lld [%s] error: an enciphered device is read and written in whole "
                   "sectors: %s must be a multiple of %lld\n",
                   s.name, static_cast<long long>(s.value), input ? ctx->in_show : ctx->out_show,
                   s.name, static_cast<long long>(DD_CRYPT_UNIT));
            return DD_RES_FAILED;
        }
    }
    return DD_RES_OK;
}

dd_result dd_crypt_offsets(const dd_ctx *ctx, int64_t in_off, int64_t out_off) {
    if (ctx->cipher == nullptr || (in_off % DD_CRYPT_UNIT == 0 && out_off % DD_CRYPT_UNIT == 0))
        return DD_RES_OK;
    dd_warn(
        "skip offset=%lld seek offset=%lld error: the stream cipher needs both in multiples of "
        "%lld bytes\n",
        static_cast<long long>(in_off), static_cast<long long>(out_off),
        static_cast<long long>(DD_CRYPT_UNIT));
    return DD_RES_FAILED;
}
