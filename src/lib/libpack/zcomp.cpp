// Block compression methods: the method table, instances and the context operations.
#include "libpack/zcomp.h"

#include <lz4.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"

namespace {

// "none" keeps no state, but a null state means a failed create: hand out a token.
char g_none_token;

// The argument is ignored; the token's address only has to be non-null so that zcomp_new accepts
// it.
void *none_create(void *) {
    return &g_none_token;
}
void none_destroy(void *) {}
// Serves as both compress and decompress: it copies the input unchanged, and returns -1 when it
// does not fit, for example 10 bytes into a capacity of 8.
int none_copy(void *, const char *in, int in_len, char *out, int out_cap) {
    if (in_len > out_cap) return -1;
    memcpy(out, in, static_cast<size_t>(in_len));
    return in_len;
}

// Null when LZ4 cannot allocate the stream, which makes zcomp_new fail.
void *lz4_create(void *) {
    return LZ4_createStream();
}
void lz4_destroy(void *state) {
    LZ4_freeStream(static_cast<LZ4_stream_t *>(state));
}
// Returns 0 when the output capacity is too small, as LZ4's compress calls do.
int lz4_compress(void *state, const char *in, int in_len, char *out, int out_cap) {
    // Each block stands alone: the call resets the state before packing.
    return LZ4_compress_fast_extState(state, in, out, in_len, out_cap, 17);
}
// The state is ignored; LZ4_decompress_safe bounds both reading and writing and returns a negative
// value for malformed input.
int lz4_decompress(void *, const char *in, int in_len, char *out, int out_cap) {
    return LZ4_decompress_safe(in, out, in_len, out_cap);
}

// Lengths of the method operations are ints; a larger capacity is only partly usable.
int clamp_cap(size_t cap) {
    // Example: a 3 GiB buffer is offered as INT_MAX bytes.
    return cap > INT_MAX ? INT_MAX : static_cast<int>(cap);
}

}  // namespace

// The empty last row has a null name, and both lookups stop on it.
constexpr zcomp_method g_zcomp_methods[] = {
    {.name = "none",
     .id = ZCOMP_NONE,
     .create = none_create,
     .destroy = none_destroy,
     .compress = none_copy,
     .decompress = none_copy},
    {.name = "lz4",
     .id = ZCOMP_LZ4,
     .create = lz4_create,
     .destroy = lz4_destroy,
     .compress = lz4_compress,
     .decompress = lz4_decompress},
    {},
};

// Images and the remote protocol store these numbers: the table must not drift.
static_assert(std::string_view(g_zcomp_methods[0].name) == "none" && g_zcomp_methods[0].id == 0);
static_assert(std::string_view(g_zcomp_methods[1].name) == "lz4" && g_zcomp_methods[1].id == 1);
static_assert(g_zcomp_methods[2].name == nullptr);
// Keeps zcomp_pack_bound's limit equal to the largest input LZ4 itself takes.
static_assert(LZ4_MAX_INPUT_SIZE == ZCOMP_MAX_INPUT);

int zcomp_init() {
    return 0;
}

zcomp_inst *zcomp_new(const zcomp_method *method, void *arg) {
    // Refuses the terminating row, whose operations are null.
    if (method == nullptr || method->name == nullptr) return nullptr;
    auto *inst = static_cast<zcomp_inst *>(os_malloc(sizeof(zcomp_inst)));
    if (inst == nullptr) return nullptr;
    inst->method = method;
    inst->state = method->create(arg);
    // A failed create frees the instance, so no half-built instance is returned.
    if (inst->state == nullptr) {
        os_free(inst);
        return nullptr;
    }
    return inst;
}

void zcomp_free(zcomp_inst *inst) {
    if (inst == nullptr) return;
    inst->method->destroy(inst->state);
    os_free(inst);
}

int32_t zcomp_inst_id(const zcomp_inst *inst) {
    return inst->method->id;
}

zcomp_inst *zcomp_find_name(const char *name, void *arg) {
    if (name == nullptr) return nullptr;
    // Each match makes a new instance, which the caller frees with zcomp_free.
    for (const zcomp_method *m = g_zcomp_methods; m->name != nullptr; m++)
        if (strcmp(m->name, name) == 0) return zcomp_new(m, arg);
    return nullptr;
}

zcomp_inst *zcomp_find_id(int32_t id, void *arg) {
    for (const zcomp_method *m = g_zcomp_methods; m->name != nullptr; m++)
        if (m->id == id) return zcomp_new(m, arg);
    return nullptr;
}

int zcomp_close(zcomp_ctx *ctx) {
    if (ctx == nullptr) return 0;
    zcomp_free(ctx->inst);
    // Fields are reset so that the context can be opened again, or closed twice.
    ctx->inst = nullptr;
    if (ctx->buf != nullptr) os_free_align(ctx->buf);
    ctx->buf = nullptr;
    ctx->buf_size = 0;
    return 0;
}

int zcomp_open_ex(zcomp_ctx *ctx) {
    if (ctx == nullptr) return -1;
    // Reopening first drops the old instance and the scratch buffer.
    zcomp_close(ctx);
    // The name may fill all 16 bytes of a record that came from outside.
    const size_t name_len = strnlen(ctx->name, sizeof(ctx->name));
    // An unterminated name fails after the close, which leaves the context closed.
    if (name_len == sizeof(ctx->name)) return -1;
    ctx->inst =
        name_len != 0 ? zcomp_find_name(ctx->name, ctx->arg) : zcomp_find_id(ctx->id, ctx->arg);
    if (ctx->inst == nullptr) return -1;
    ctx->id = zcomp_inst_id(ctx->inst);
    return 0;
}

int zcomp_pack(zcomp_ctx *ctx, const void *in, size_t len, void *out, size_t cap) {
    if (ctx == nullptr || ctx->inst == nullptr) return -1;
    // Oversized input gives 0, which callers treat like any other packing failure.
    if (len > INT_MAX) return 0;
    const zcomp_inst *inst = ctx->inst;
    return inst->method->compress(inst->state, static_cast<const char *>(in), static_cast<int>(len),
                                  static_cast<char *>(out), clamp_cap(cap));
}

int zcomp_unpack(zcomp_ctx *ctx, const void *in, size_t zlen, void *out, size_t cap) {
    if (ctx == nullptr || ctx->inst == nullptr) return -1;
    // For unpacking an oversized input gives -1 instead.
    if (zlen > INT_MAX) return -1;
    const zcomp_inst *inst = ctx->inst;
    return inst->method->decompress(inst->state, static_cast<const char *>(in),
                                    static_cast<int>(zlen), static_cast<char *>(out),
                                    clamp_cap(cap));
}

int zcomp_pack_bound(int n) {
    // A negative n becomes a huge unsigned value and so yields 0. Example: n = 1000 gives 1000 + 3
    // + 16 = 1019.
    const auto u = static_cast<uint32_t>(n);
    if (u > ZCOMP_MAX_INPUT) return 0;
    return static_cast<int>(u + u / 255 + 16);
}

void *zcomp_alloc_align_pagesize(zcomp_ctx *ctx, size_t size) {
    const int32_t page = mem_get_pagesize();
    if (page < 2) {
        PL_LOG(LOG2_WARN, "pack", "align must >=2\n");
        return nullptr;
    }
    if (ctx->buf == nullptr || ctx->buf_size < size) {
        // The old buffer is freed before the new allocation; if that allocation fails, buf is null
        // and buf_size is 0.
        if (ctx->buf != nullptr) os_free_align(ctx->buf);
        ctx->buf_size = 0;
        // A request of 0 bytes allocates 1, so the first-byte write below always has a target.
        ctx->buf = os_malloc_align(size != 0 ? size : 1, static_cast<size_t>(page));
        if (ctx->buf == nullptr) return nullptr;
        ctx->buf_size = size;
    }
    static_cast<char *>(ctx->buf)[0] = 0;
    return ctx->buf;
}

int zcomp_unpack_align(zcomp_ctx *ctx, const void *in, size_t zlen, size_t expect, void **out) {
    void *buf = zcomp_alloc_align_pagesize(ctx, expect);
    if (buf == nullptr) return -1;
    *out = buf;
    // *out is already set even when unpacking fails. A result of 4000 bytes when 4096 were
    // expected also gives -1.
    const int n = zcomp_unpack(ctx, in, zlen, buf, expect);
    return n >= 0 && static_cast<size_t>(n) == expect ? 0 : -1;
}
