// The two-sided modes (diff and sync): not part of this build yet. Each entry refuses or
// passes the run through, so the copy engine's frame stays the same when they arrive.
#include "libdd/libdd.h"

int dd_diff_setup(dd_ctx *ctx, const dd_options *) {
    dd_warn("%s error: not supported yet\n", ctx->mode == DD_MODE_SYNC ? "sync_mode" : "diff_mode");
    return 1;
}

void dd_diff_tell(dd_ctx *) {}

int dd_diff_open(dd_ctx *) {
    return -1;
}

int dd_diff_step(dd_ctx *) {
    return -1;
}

int dd_diff_after_loop(dd_ctx *, int ret) {
    return ret;
}

int dd_diff_report(dd_ctx *, int ret, const char *, const char *, const char *, bool) {
    return ret;
}

void dd_diff_free(dd_ctx *) {}
