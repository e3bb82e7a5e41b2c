// The copy context and the control of a run: checks and set-up of dd_work, the worker's frame
// of attempts and retries, stopping, waiting and closing.
#include "libdd/libdd_int.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "libcrypt/crypt_bs2.h"
#include "libdd/mode.h"
#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_mem.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/os/posix/os_sysinfo.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

// The pause before a retry passes in steps of this length, ten to a second, so that a stop or
// a report asked during it is seen at once.
std::atomic<uint32_t> g_retry_step_ms{100};

std::atomic<uint32_t> g_dd_global_init{0};

// The path a side opens: the operand, with the proxy of the options in the query of a name
// that is not a plain file. 0, or -1 when it does not fit.
int dd_path_add_proxy(char *path, const char *name, const dd_options *opt) {
    if (str_safecopy(path, STR_URL_BUF_SIZE, name) != 0) return -1;
    if (url_get_proto_type(path) == URL_PROTO_FILE) return 0;
    if (opt->proxy != nullptr && opt->proxy[0] != '\0')
        return url_set_query_str(path, "proxy", opt->proxy);
    if (opt->proxy_url != nullptr && opt->proxy_url[0] != '\0')
        return url_set_query_base64url(path, "proxy_url", opt->proxy_url);
    return 0;
}

// Names, paths, URL classes and driver types of one side. 0, or 1 (printed).
int dd_side_names(const char *operand, const char *def, const dd_options *opt, char **name,
                  char *path, char *show, int32_t *url_class, int32_t *type) {
    // An empty name (if= or of= with nothing after it) names no file, as dd takes it.
    if (operand != nullptr && operand[0] == '\0') {
        dd_warn("open [] error: %s\n", os_errno_str(ENOENT));
        return 1;
    }
    *name = os_strdup(operand != nullptr ? operand : def);
    if (*name == nullptr) return 1;
    url_safe_hide_fmt(*name, show, STR_URL_BUF_SIZE);
    if (dd_path_add_proxy(path, *name, opt) != 0) {
        dd_warn("[%s] error: name too long\n", show);
        return 1;
    }
    *url_class = url_get_proto_type(path);
    *type = bd_get_drv_type(path);
    return 0;
}

// The output is the process's standard output: digest lines must not go into the data.
bool is_stdout_name(const char *name) {
    return strcmp(name, "/dev/stdout") == 0 || strcmp(name, "/dev/fd/1") == 0 ||
           strcmp(name, "/proc/self/fd/1") == 0;
}

// The sides the mode opens, the input first.
void dd_tell_sides(dd_ctx *ctx) {
    if (ctx->ops->reads_in)
        dd_tell(ctx, "in_file=[%s] dtype=[%s]\n", ctx->in_show, bd_get_drv_name(ctx->in_path));
    if (ctx->ops->out != DD_OUT_NONE)
        dd_tell(ctx, "out_file=[%s] dtype=[%s]\n", ctx->out_show, bd_get_drv_name(ctx->out_path));
}

// Buffers of a copy: one of ibs bytes, a second of obs bytes when the sizes differ.
dd_result dd_alloc_buffers(dd_ctx *ctx) {
    const size_t page = mem_get_pagesize();
    ctx->in_buf = static_cast<uint8_t *>(os_malloc_align(dd_in_buf_size(ctx), page));
    if (ctx->in_buf == nullptr) {
        dd_warn("malloc [%u] fail\n", static_cast<unsigned>(ctx->ibs));
        return DD_RES_FAILED;
    }
    ctx->out_buf = ctx->in_buf;
    if (dd_reblocks(ctx)) {
        ctx->out_buf = static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(ctx->obs), page));
        if (ctx->out_buf == nullptr) {
            dd_warn("malloc [%u] fail\n", static_cast<unsigned>(ctx->obs));
            return DD_RES_FAILED;
        }
        ctx->flags |= DD_F_REBLOCK;
    }
    return DD_RES_OK;
}

void dd_set_retry(dd_ctx *ctx, const dd_options *opt) {
    ctx->retry_kind = opt->retry_kind;
    if (opt->retry_kind == DD_RETRY_BY_OPEN) {
        // retry=N: N attempts after the one that failed, none for 0.
        ctx->retry_open = std::max(opt->retry_open, int32_t{0});
        ctx->retry_delay_s = opt->retry_delay_seconds != 0 ? opt->retry_delay_seconds : 1;
        ctx->in_budget.count = std::max(ctx->retry_open, 0);
        ctx->in_budget.timeout_ms = -1;
        return;
    }
    // 0 minutes: no retry by time at all.
    const int64_t minutes = std::max<int64_t>(opt->retry_timeout_minutes, 0);
    ctx->retry_timeout_ms = minutes * 60000;
    ctx->in_budget.count = -1;
    ctx->in_budget.timeout_ms = ctx->retry_timeout_ms;
    int64_t delay = opt->retry_delay_seconds != 0 ? opt->retry_delay_seconds : 5;
    if (delay > minutes * 60) delay = minutes * 60;
    ctx->retry_delay_s = static_cast<int32_t>(delay);
}

void dd_set_bad_read(dd_ctx *ctx, const dd_options *opt) {
    // Only a skip the user asks for fills a readable sector beside a bad one; without one
    // the walk goes down to single sectors.
    ctx->bad_skip_sectors = std::max(opt->bad_skip_sectors, int32_t{0});
    // A sector that fails is read again that many times before it is filled; none without it.
    ctx->bad_retry_count = std::max(opt->bad_retry_count, int32_t{0});
    if (!(ctx->flags.load() & DD_CONV_BAD_READ)) return;
    memset(ctx->bad_fill_str, 0, sizeof(ctx->bad_fill_str));
    str_safecopy_trunc(ctx->bad_fill_str, sizeof(ctx->bad_fill_str), opt->bad_fill_str);
    PL_LOG(LOG2_DBG, "dd", "ctx->bad_skip_sectors=%d ctx->bad_fill_str=[%s]\n",
           ctx->bad_skip_sectors, ctx->bad_fill_str);
}

// Whether a failed attempt is tried again; counts the retry.
bool dd_retry_wanted(dd_ctx *ctx, dd_result ret) {
    if (dd_stopped(ctx) || ret == DD_RES_OK || ret == DD_RES_FAILED) return false;
    if (ctx->bytes_done == 0 && !ctx->failed_passing) return false;
    if ((ctx->flags.load() & DD_CONV_NOERROR) || ctx->side_changed || ctx->side_damaged ||
        ctx->out_full)
        return false;
    if (bd_retry_spent(&ctx->in_budget, os_get_mono_ms())) return false;
    if (ctx->retry_kind == DD_RETRY_BY_TIME) {
        if (ctx->retry_timeout_ms == 0) return false;  // retry_timeout_minutes=0
        const uint64_t now = os_get_mono_ms();
        if (ctx->retry_count == 0) ctx->retry_deadline_ms = now + ctx->retry_timeout_ms;
        if (now > ctx->retry_deadline_ms) return false;
    } else if (ctx->retry_count >= ctx->retry_open) {
        return false;
    }
    ++ctx->retry_count;
    return true;
}

// One line per retry on the standard error stream, whatever the log level: a damaged source
// that fails block after block must be seen failing, not taken for a hung copy.
void dd_tell_retry(const dd_ctx *ctx, dd_result ret) {
    PL_LOG(LOG2_WARN, "dd", "retry=%d delay=%ds ret=%d\n", ctx->retry_count, ctx->retry_delay_s,
           ret);
    char what[512];
    if (ret == DD_RES_WRITE_FAILED) {
        str_sprintf_s2(what, sizeof(what), "writing [%s] failed at offset=%lld", ctx->out_show,
                       static_cast<long long>(ctx->out_offset));
    } else if (ret == DD_RES_OPEN_FAILED) {
        str_sprintf_s2(what, sizeof(what), "opening [%s] or [%s] failed", ctx->in_show,
                       ctx->out_show);
    } else {
        str_sprintf_s2(what, sizeof(what), "reading [%s] failed at offset=%lld", ctx->in_show,
                       static_cast<long long>(ctx->in_offset));
    }
    dd_warn("retry=%d: %s (status %d), next attempt in %ds\n", ctx->retry_count, what, -ret,
            ctx->retry_delay_s);
}

// The pause before a retry, retry_delay_s seconds in tenths (shorter in tests), so that a stop
// or a report request is seen within one: DD_RES_STOPPED when a stop ends it.
dd_result dd_retry_delay(dd_ctx *ctx) {
    for (int32_t s = 0; s < ctx->retry_delay_s; ++s) {
        for (int i = 0; i < 10; ++i) {
            if (dd_stopped(ctx)) return DD_RES_STOPPED;
            dd_poll_report(ctx);
            os_sleep_ms(g_retry_step_ms.load(std::memory_order_relaxed));
        }
    }
    return dd_stopped(ctx) ? DD_RES_STOPPED : DD_RES_OK;
}

// After a loop that ended without a failing step: the output buffer's rest and the mode's own
// end.
dd_result dd_after_loop(dd_ctx *ctx, dd_result ret) {
    if (ret != DD_RES_OK && ret != DD_RES_STOPPED) return ret;
    const dd_result r = dd_flush_pending(ctx);
    if (r != DD_RES_OK && ret == DD_RES_OK) return r;
    return dd_mode_after_loop(ctx, ret);
}

// Standard input from a file is read at offsets and its descriptor stays where the run found
// it until the run ends: then it moves past what the run consumed (its skip included), as dd
// leaves it, so that commands sharing one input each take their part ("{ jtdd bs=1k count=1
// of=a; jtdd of=b; } < f" gives b the rest). Not before: a retry reads from the same start.
void dd_leave_std_input(const dd_ctx *ctx) {
    if (!ctx->setup_done || !ctx->ops->reads_in || strcmp(ctx->in_name, "/dev/stdin") != 0)
        return;
    if (os_std_in_consumed(ctx->in_offset) != 0)
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "dd", "[%s] offset=%lld: the descriptor stays put: ",
               ctx->in_show, static_cast<long long>(ctx->in_offset));
}

void dd_log_ctx(const dd_ctx *ctx) {
    PL_LOG(LOG2_DBG, "dd", "ctx->ibs:%u ctx->obs:%u\n", static_cast<unsigned>(ctx->ibs),
           static_cast<unsigned>(ctx->obs));
    PL_LOG(LOG2_DBG, "dd", "ctx->count: %li\n", static_cast<long>(ctx->count));
    PL_LOG(LOG2_DBG, "dd", "expected=%lld in_end=%lld in_offset=%lld out_offset=%lld\n",
           static_cast<long long>(ctx->expected), static_cast<long long>(ctx->in_end),
           static_cast<long long>(ctx->in_offset), static_cast<long long>(ctx->out_offset));
}

}  // namespace

uint32_t dd_set_retry_step_ms(uint32_t ms) {
    return g_retry_step_ms.exchange(ms, std::memory_order_relaxed);
}

int dd_global_init() {
    if (g_dd_global_init.exchange(1) == 0) bd_init();
    return 0;
}

void dd_global_exit() {
    if (g_dd_global_init.exchange(0) == 1) bd_exit();
}

dd_ctx *dd_open() {
    void *mem = os_malloc0(sizeof(dd_ctx));
    if (mem == nullptr) return nullptr;
    auto *ctx = new (mem) dd_ctx{};
    // A context is a copy until dd_work chooses its mode.
    ctx->ops = dd_mode_find(DD_MODE_COPY);
    return ctx;
}

int dd_work(dd_ctx *ctx, const dd_options *opt) {
    if (opt->ibs <= 0) {
        PL_LOG(LOG2_ERR, "dd", "ibs=%li error range: [1-%li]\n", static_cast<long>(opt->ibs),
               static_cast<long>(INT64_MAX));
        return 1;
    }
    if (opt->obs <= 0) {
        PL_LOG(LOG2_ERR, "dd", "obs=%li error range: [1-%li]\n", static_cast<long>(opt->obs),
               static_cast<long>(INT64_MAX));
        return 1;
    }
    // The mode's record: what the run does differently, from here to dd_close_now.
    const dd_mode_ops *ops = dd_mode_find(opt->mode);
    if (ops == nullptr) {
        dd_warn("mode=%d error: unknown mode\n", opt->mode);
        return 1;
    }
    // A comparison reads both sides: without of= its second side would be the standard
    // output, which cannot be read back. Nothing is opened for a run that cannot work.
    const bool reads_out = ops->out == DD_OUT_COMPARE || ops->out == DD_OUT_UPDATE;
    if (reads_out && (opt->of == nullptr || opt->of[0] == '\0')) {
        PL_LOG(LOG2_ERR, "dd", "error: %s needs of=, the file to compare if= with\n", ops->operand);
        return 1;
    }
    if (dd_side_names(opt->if_, "/dev/stdin", opt, &ctx->in_name, ctx->in_path, ctx->in_show,
                      &ctx->in_url_class, &ctx->in_size_type) != 0 ||
        dd_side_names(opt->of, "/dev/stdout", opt, &ctx->out_name, ctx->out_path, ctx->out_show,
                      &ctx->out_url_class, &ctx->out_size_type) != 0)
        return 1;
    ctx->digest_to_stderr = is_stdout_name(ctx->out_name) ? 1 : 0;

    ctx->ops = ops;
    // conv=off_blocks is offset='s unit alone, settled with the operands: iflag=skip_bytes and
    // oflag=seek_bytes keep their own.
    const uint32_t flags = opt->flags & ~(DD_F_REBLOCK | DD_F_STOP);
    // A stop asked for before the run began (a signal right after the start) is kept: the run
    // ends with it, as it would have a moment later.
    ctx->flags.store(flags | (ctx->flags.load() & DD_F_STOP));
    ctx->count = -1;
    ctx->count_opt = -1;
    ctx->in_limit = -1;
    ctx->in_read_end = -1;
    ctx->swab_byte = -1;
    if (flags & DD_F_COUNT)
        ctx->count_opt = opt->count > static_cast<uint64_t>(INT64_MAX)
                             ? INT64_MAX
                             : static_cast<int64_t>(opt->count);
    ctx->ibs = ctx->ibs_opt = ctx->step = opt->ibs;
    ctx->obs = opt->obs;
    ctx->mbs = opt->mbs;
    // Offsets beyond what a signed 64-bit offset holds are refused when they are computed.
    ctx->seek =
        static_cast<int64_t>(opt->seek > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : opt->seek);
    ctx->skip =
        static_cast<int64_t>(opt->skip > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : opt->skip);
    ctx->disable_os_hibernate = opt->disable_os_hibernate;
    ctx->disable_pack_transport = opt->disable_pack_transport;
    ctx->disable_pack_ahead = opt->disable_pack_ahead;
    ctx->thread_attr = opt->thread_attr;
    ctx->cool_work_ms = opt->cool_down_work_ms;
    ctx->cool_rest_ms = opt->cool_down_rest_ms;
    ctx->start_ms = os_get_mono_ms();

    if (dd_crypt_devices(ctx) != DD_RES_OK || dd_mode_setup(ctx, opt) != DD_RES_OK) return 1;
    dd_tell_sides(ctx);
    if (ops->tell != nullptr) ops->tell(ctx);
    dd_tell(ctx, "block_size=[%d]\n", ctx->ibs_opt);
    if (ops->resumes)
        dd_tell(ctx, "is_contiue=[%d]\n", (ctx->flags.load() & DD_CONV_RESUME) ? 1 : 0);

    dd_set_bad_read(ctx, opt);
    dd_set_retry(ctx, opt);
    if (ops->buffers && dd_alloc_buffers(ctx) != DD_RES_OK) return 1;
    if (static_cast<uint32_t>(ctx->ibs) > 0x1FFFFFFFu)
        dd_warn("warn: bs=%u is too large, timeout error may occur\n",
                static_cast<unsigned>(ctx->ibs));
    pl_md5_init(&ctx->digests.md5);
    pl_sha1_init(&ctx->digests.sha1);
    if (dd_crypt_init(ctx) != DD_RES_OK) return 1;

    // Running before the thread exists: dd_close must not free what the thread will use.
    ctx->running.store(1);
    ctx->worker = os_thread_init2("dd_work", dd_work_thread, ctx, 0,
                                  static_cast<const os_thread_attr *>(opt->thread_attr));
    if (ctx->worker == nullptr) {
        ctx->running.store(0);
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "dd", "os_thread_init error: ");
        return 1;
    }
    return 0;
}

dd_result dd_run(dd_ctx *ctx) {
    if (ctx->disable_os_hibernate) os_hibernate_disable();
    // status=none keeps the standard error to what says why a run failed: the notices of the
    // devices (a padded last sector) and of the log's outputs are left out too.
    const bool quiet = dd_has(ctx, DD_STATUS_NONE);
    const int notices = log2_notices_on();
    if (quiet) log2_set_notices(0);
    ctx->running.store(1);
    dd_result ret = DD_RES_OK;
    for (;;) {
        // A stop before anything is opened leaves every side as it was.
        if (dd_stopped(ctx)) {
            ret = DD_RES_STOPPED;
            break;
        }
        ret = dd_init_in_out3(ctx);
        if (ret == DD_RES_OK) {
            dd_log_ctx(ctx);
            ret = dd_after_loop(ctx, dd_copy_loop(ctx));
        }
        PL_LOG(LOG2_DBG, "dd", "ret=%d\n", ret);
        ret = dd_close_devs(ctx, ret);
        // What failed once a stop was asked for failed by it (an aborted transfer, a wait
        // ended): the run ends as stopped, in every mode.
        if (ret != DD_RES_OK && dd_stopped(ctx)) ret = DD_RES_STOPPED;
        if (!dd_retry_wanted(ctx, ret)) break;
        dd_tell_retry(ctx, ret);
        if (dd_retry_delay(ctx) != DD_RES_OK) {
            ret = DD_RES_STOPPED;
            break;
        }
        dd_mark_restore(ctx);
    }
    dd_leave_std_input(ctx);
    ret = dd_report_final(ctx, ret);
    dd_close_now(ctx);
    if (quiet) log2_set_notices(notices);
    if (ctx->disable_os_hibernate) os_hibernate_enable();
    PL_LOG(LOG2_DBG, "dd", "ret=%d <==\n", ret);
    ctx->running.store(0);
    return ret;
}

void *dd_work_thread(void *arg) {
    const int ret = dd_run(static_cast<dd_ctx *>(arg));
    return reinterpret_cast<void *>(static_cast<intptr_t>(ret));
}

int dd_wait_stop(dd_ctx *ctx) {
    if (ctx == nullptr || ctx->worker == nullptr) return 1;
    int32_t value = 0;
    const int r = os_thread_wait(ctx->worker, -1, &value);
    if (r != 0) {
        PL_LOG(LOG2_ERR, "dd", "os_thread_wait ret=%d\n", r);
        return 1;
    }
    PL_LOG(LOG2_DBG, "dd", "os_thread_wait retval=%d\n", value);
    return -value;
}

void dd_stop(dd_ctx *ctx) {
    if (ctx == nullptr) return;
    ctx->in_stop.stop.store(1);
    ctx->out_stop.stop.store(1);
    ctx->flags.fetch_or(DD_F_STOP);
}

void dd_request_report(dd_ctx *ctx) {
    if (ctx != nullptr) ctx->report_req.store(1);
}

int dd_is_running(dd_ctx *ctx) {
    return ctx != nullptr && ctx->running.load() != 0 ? 1 : 0;
}

void dd_close(dd_ctx *ctx) {
    if (ctx == nullptr) return;
    dd_stop(ctx);
    if (ctx->worker != nullptr) {
        for (int i = 0; i < 10 && ctx->running.load() != 0; ++i) os_sleep_ms(100);
        if (ctx->running.load() != 0) PL_LOG(LOG2_ERR, "dd", "wait thread exit timeout\n");
        os_thread_wait_kill_exit(ctx->worker, ctx->running.load() != 0 ? 0 : 1000, nullptr);
        ctx->worker = nullptr;
        // A worker stuck in a driver still uses the devices and buffers: they are left to it
        // rather than freed under it (the process is about to end).
        if (ctx->running.load() != 0) return;
    }
    // What is printed after the run (the command's own errors) starts on a line of its own.
    dd_progress_close();
    dd_close_now(ctx);
    ctx->~dd_ctx();
    os_free(ctx);
}

void dd_close_now(dd_ctx *ctx) {
    dd_loop_helpers_exit(ctx);
    dd_close_devs(ctx, DD_RES_OK);
    if (ctx->flags.load() & DD_F_REBLOCK) os_free_align(ctx->out_buf);
    os_free_align(ctx->in_buf);
    ctx->in_buf = ctx->out_buf = nullptr;
    os_free(ctx->fills);
    ctx->fills = nullptr;
    ctx->fill_count = ctx->fill_cap = 0;
    os_free(ctx->in_fills);
    ctx->in_fills = nullptr;
    ctx->in_fill_count = 0;
    dd_files_free(&ctx->in_files);
    dd_files_free(&ctx->in_files_now);
    dd_mode_release(ctx);
    os_free(ctx->in_name);
    os_free(ctx->out_name);
    ctx->in_name = ctx->out_name = nullptr;
    dd_crypt_close(ctx);
}
