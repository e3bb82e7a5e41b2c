// Block compression methods ("none", "lz4") looked up by name or number behind one context.
//
// The method numbers are stored in JTZ image headers and exchanged with the remote file
// server, so they never change. Every failure is a negative result without an error record:
// the caller reports it. A context belongs to one image or one connection and is used by one
// thread at a time; the method table is read-only.
#pragma once

#include <cstddef>
#include <cstdint>

// Method numbers as they are stored and sent.
inline constexpr int32_t ZCOMP_NONE = 0;
inline constexpr int32_t ZCOMP_LZ4 = 1;

// The largest input the LZ4 block format takes; zcomp_pack_bound gives 0 above it.
inline constexpr uint32_t ZCOMP_MAX_INPUT = 0x7E000000;

// One method: its create operation returns the state handed to the other three (or null on
// failure); compress and decompress return the output length, or 0 / a negative value on
// failure. Lengths are byte counts that fit a signed 32-bit integer.
struct zcomp_method {
    const char *name;
    int32_t id;
    void *(*create)(void *arg);
    void (*destroy)(void *state);
    int (*compress)(void *state, const char *in, int in_len, char *out, int out_cap);
    int (*decompress)(void *state, const char *in, int in_len, char *out, int out_cap);
};

// The methods in table order ("none", "lz4"), ended by a row with a null name.
extern const zcomp_method g_zcomp_methods[];

// A method instance: its table row and the state its create operation returned.
struct zcomp_inst {
    const zcomp_method *method;
    void *state;
};

// Embedded by its user and zero-filled by it. Before zcomp_open_ex, name (or, when it is
// empty, id) says which method to open; afterwards id holds the opened method's number.
struct zcomp_ctx {
    zcomp_inst *inst;  // null while closed
    void *buf;         // page-aligned scratch buffer (zcomp_alloc_align_pagesize)
    size_t buf_size;
    char name[16];  // NUL-terminated; empty: choose by id
    int32_t id;
    uint8_t arg[16];  // handed to the create operation; no method reads it
};

// Library start-up hook of the remote client; does nothing. 0.
int zcomp_init();

// Closes what the context had open, then opens the method named by ctx->name (exact,
// case-sensitive), or by ctx->id when the name is empty. 0 with ctx->id set to the method's
// number, or -1 (unknown name or number, no memory) with the context closed. Logs nothing.
int zcomp_open_ex(zcomp_ctx *ctx);
// Destroys the instance and frees the scratch buffer. Safe on a closed context. 0.
int zcomp_close(zcomp_ctx *ctx);

// Packs len bytes of in into out (cap bytes). The packed length (> 0); 0 or a negative value
// is a failure (output too small, input above ZCOMP_MAX_INPUT); -1 when no method is open.
int zcomp_pack(zcomp_ctx *ctx, const void *in, size_t len, void *out, size_t cap);
// Unpacks zlen bytes of in into out (cap bytes). The unpacked length, or negative: LZ4's own
// negative result for malformed data or an output too small; -1 when no method is open.
int zcomp_unpack(zcomp_ctx *ctx, const void *in, size_t zlen, void *out, size_t cap);
// The output capacity that packing n bytes needs: n + n / 255 + 16, and 0 when n (taken as
// an unsigned 32-bit value) is above ZCOMP_MAX_INPUT.
int zcomp_pack_bound(int n);

// The context's scratch buffer, grown (never shrunk) to at least size bytes and aligned to
// the page size; its first byte is set to 0. Null when memory runs out (the old buffer is
// then already freed) or the page size known to the platform is below 2.
void *zcomp_alloc_align_pagesize(zcomp_ctx *ctx, size_t size);
// Unpacks zlen bytes of in into the scratch buffer, grown to expect bytes. 0 with *out set to
// the buffer when the result is exactly expect bytes long, else -1.
int zcomp_unpack_align(zcomp_ctx *ctx, const void *in, size_t zlen, size_t expect, void **out);

// Instances outside a context: a new instance (null for an unknown method or no memory), its
// release (null accepted) and its method number.
zcomp_inst *zcomp_find_name(const char *name, void *arg);
zcomp_inst *zcomp_find_id(int32_t id, void *arg);
zcomp_inst *zcomp_new(const zcomp_method *method, void *arg);
void zcomp_free(zcomp_inst *inst);
int32_t zcomp_inst_id(const zcomp_inst *inst);
