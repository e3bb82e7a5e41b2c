// The progress line and the report of a run, the engine's message helpers, and the ranges an
// input lists as filled by its maker.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "libdd/libdd_int.h"
#include "libdd/mode.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size_fmt.h"
#include "libpal/tframe/file_hash.h"

namespace {

// The worker writes the progress line while pool threads may write messages: the two words
// below and the writing of a line go under this lock.
std::mutex g_screen;
// Length of the last progress line written (only the worker writes one).
int g_progress_len = 0;
// The progress line is the last thing on the screen, without its newline: a message after it
// begins on a line of its own, and the next progress line starts one below the message.
bool g_line_open = false;

// dd_progress_close, with g_screen held.
void close_line() {
    if (!g_line_open) return;
    fputc('\n', stderr);
    g_line_open = false;
    g_progress_len = 0;
}

// The engine's messages name devices and carry the errors of drivers and servers: their
// control bytes are shown escaped, as in every log line; the newlines that end a message are
// its own.
void vwrite(int colour, const char *fmt, va_list ap) {
    char buf[8192];
    if (os_vsnprintf(buf, sizeof(buf), fmt, ap) < 0) return;
    const std::lock_guard<std::mutex> lock(g_screen);
    close_line();
    const size_t all = strlen(buf);
    size_t len = all;
    while (len > 0 && buf[len - 1] == '\n') --len;
    if (!str_has_ctrl(buf, len)) {
        os_fputs_colour(stderr, colour, buf);
        return;
    }
    char shown[2 * sizeof(buf)];
    const size_t n = str_escape_ctrl(buf, len, shown, sizeof(shown) - (all - len));
    memcpy(shown + n, buf + len, all - len + 1);
    os_fputs_colour(stderr, colour, shown);
}

const char *size_text(int64_t n, char *buf, size_t size) {
    return str_size_fmt_buf(static_cast<uint64_t>(n < 0 ? 0 : n), 0, buf, size);
}

void hex(const uint8_t *p, size_t n, char *out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0xf];
    }
    out[2 * n] = '\0';
}

void digest_line(FILE *stream, const char *name, const uint8_t *p, size_t n) {
    char text[2 * DD_DIGEST_MAX + 1];
    hex(p, n, text);
    os_fprintf_colour(stream, OS_COLOUR_INVERSE, "%s: %s\n", name, text);
}

// The running digests of a copy; never into the copied data.
void print_running_digests(dd_ctx *ctx) {
    FILE *stream = ctx->digest_to_stderr ? stderr : stdout;
    if (dd_has(ctx, DD_STATUS_MD5)) {
        pl_md5_ctx md5 = ctx->digests.md5;
        uint8_t d[PL_MD5_DIGEST_SIZE];
        pl_md5_final(&md5, d);
        digest_line(stream, "MD5", d, sizeof(d));
    }
    if (dd_has(ctx, DD_STATUS_SHA1)) {
        pl_sha1_ctx sha1 = ctx->digests.sha1;
        uint8_t d[PL_SHA1_DIGEST_SIZE];
        pl_sha1_final(&sha1, d);
        digest_line(stream, "SHA1", d, sizeof(d));
    }
    fflush(stream);
}

// Whether the lines written to stream since the last clearerr all reached it; eno gets the
// reason, 0 when it cannot be told.
bool stream_kept(FILE *stream, int *eno) {
    errno = 0;
    const bool flushed = fflush(stream) == 0;
    *eno = flushed ? 0 : errno;
    if (!flushed || ferror(stream) == 0) return flushed;
    // An unbuffered stream failed in a write whose errno is gone: an empty write to its
    // descriptor meets the same refusal (a descriptor not open for writing, a full device).
    if (write(fileno(stream), "", 0) < 0) *eno = errno;
    return false;
}

// The result lines (digests, the records and byte counts, the byte-value table, a diff's
// verdict) are what the run was for: one that never reached its stream must not end 0. The
// loss is told on the other stream unless that one carries the copied data; a run that
// already failed keeps its own status.
dd_result results_written(dd_ctx *ctx, dd_result outcome) {
    int out_eno = 0, err_eno = 0;
    const bool out_ok = stream_kept(stdout, &out_eno);
    const bool err_ok = stream_kept(stderr, &err_eno);
    if (out_ok && err_ok) return outcome;
    if (!out_ok && err_ok) {
        dd_warn("writing [standard output] error: %s\n",
                out_eno != 0 ? os_errno_str(out_eno) : "the result lines were lost");
    } else if (out_ok && !ctx->digest_to_stderr) {
        fprintf(stdout, "writing [standard error] error: %s\n",
                err_eno != 0 ? os_errno_str(err_eno) : "the result lines were lost");
        fflush(stdout);
    }
    const bool verdict =
        outcome == DD_RES_OK || outcome == DD_RES_DIFFERENT || outcome == DD_RES_DIFFERENT_SIZE;
    return verdict ? DD_RES_FAILED : outcome;
}

// Where a copy filled bytes it could not read: the first ranges and how many there are, at
// their places in the output (where an EWF image lists them too).
void print_fills(const dd_ctx *ctx) {
    constexpr int64_t k_shown = 8;
    const int64_t all = ctx->fill_count + ctx->fill_lost;
    if (all == 0) return;
    char line[96 + k_shown * 42];  // room for the longest numbers
    int len = snprintf(line, sizeof(line), "filled %lld range%s at output offset+length",
                       static_cast<long long>(all), all == 1 ? "" : "s");
    if (all > k_shown)
        len += snprintf(line + len, sizeof(line) - static_cast<size_t>(len), " (the first %lld)",
                        static_cast<long long>(k_shown));
    len += snprintf(line + len, sizeof(line) - static_cast<size_t>(len), ":");
    for (int64_t i = 0; i < std::min(ctx->fill_count, k_shown); ++i)
        len += snprintf(line + len, sizeof(line) - static_cast<size_t>(len), " %lld+%lld",
                        static_cast<long long>(ctx->fills[i].offset),
                        static_cast<long long>(ctx->fills[i].length));
    os_fprintf_colour(stderr, OS_COLOUR_RED, "%s\n", line);
}

// The mode's final lines and the run's outcome (see dd_mode_ops::report).
dd_result mode_report(dd_ctx *ctx, dd_result ret, bool show) {
    return ctx->ops->report != nullptr ? ctx->ops->report(ctx, ret, show) : ret;
}

// What follows the counts of a closing line: ", " and the bad bytes, duration and speed;
// status=noxfer leaves out the duration and speed (the rate), and then the whole tail when no
// byte was bad.
void closing_tail(const dd_ctx *ctx, char *out, size_t size) {
    char bad[128] = "", sz[32];
    if (dd_has(ctx, DD_CONV_BAD_READ) || ctx->bad_bytes > 0)
        str_sprintf_s2(bad, sizeof(bad), "bad_bytes: %li (%s), ", static_cast<long>(ctx->bad_bytes),
                       size_text(ctx->bad_bytes, sz, sizeof(sz)));
    if (ctx->bad_retries > 0) {
        const size_t at = strlen(bad);
        str_sprintf_s2(bad + at, sizeof(bad) - at, "bad_retries: %lld, ",
                       static_cast<long long>(ctx->bad_retries));
    }
    if (dd_has(ctx, DD_STATUS_NOXFER)) {
        const size_t len = strlen(bad);
        if (len == 0) {
            out[0] = '\0';
        } else {
            str_sprintf_s2(out, size, ", %.*s", static_cast<int>(len - 2), bad);
        }
        return;
    }
    const uint64_t ms = os_get_mono_ms() - ctx->start_ms;
    const double secs = ms == 0 ? 0.001 : static_cast<double>(ms) / 1000.0;
    char dur[64], speed[64];
    str_duration_fmt_buf(secs, dur, sizeof(dur));
    str_speed_fmt_buf(static_cast<double>(ctx->bytes_done) / secs, speed, sizeof(speed));
    str_sprintf_s2(out, size, ", %s[%s], %s", bad, dur, speed);
}

// The lines of the report (see dd_report); returns the run's outcome.
dd_result report_lines(dd_ctx *ctx, dd_result ret, bool final) {
    char tail[256], sz[32];
    closing_tail(ctx, tail, sizeof(tail));
    if (ctx->progress_shown) {
        dd_progress_close();
        ctx->progress_shown = 0;
    }
    // Digests of a failed run would be of data that is not all there.
    if (final && ret == DD_RES_OK) print_running_digests(ctx);
    if (ctx->ops->counts != nullptr) ctx->ops->counts(ctx);
    print_fills(ctx);
    const dd_result outcome = final ? mode_report(ctx, ret, true) : ret;
    // A mode's own closing line counts what it did (a sync: the bytes checked and those
    // synchronised), in the interim report too.
    if (ctx->ops->closing != nullptr) {
        ctx->ops->closing(ctx, tail);
        return outcome;
    }
    os_fprintf_colour(stderr, ctx->bad_bytes > 0 ? OS_COLOUR_RED : OS_COLOUR_NONE,
                      "%lu bytes (%s) %s%s\n", static_cast<unsigned long>(ctx->bytes_done),
                      size_text(ctx->bytes_done, sz, sizeof(sz)), ctx->ops->word, tail);
    return outcome;
}

// The report; final: the run has ended with ret (else the run goes on and only its counters
// are shown). Returns the run's outcome.
dd_result dd_report(dd_ctx *ctx, dd_result ret, bool final, bool show) {
    // A run that failed before it moved anything has no counts to show; one whose first
    // write failed has read a block, which its records say, as dd says it.
    if (final && ret != DD_RES_OK && ret != DD_RES_DIFFERENT && ret != DD_RES_NO_DATA &&
        ctx->bytes_done == 0 && ctx->rin_whole + ctx->rin_part == 0)
        show = false;
    if (!show && !final) return ret;
    // Only what the final report writes counts: an earlier progress line may have failed.
    clearerr(stdout);
    clearerr(stderr);
    if (!show) {
        // status=none leaves standard error to errors, but the result lines on standard output
        // (digests, a diff's verdict) are what the run was for: a script reads them there.
        if (ret == DD_RES_OK && !ctx->digest_to_stderr) print_running_digests(ctx);
        return results_written(ctx, mode_report(ctx, ret, false));
    }
    if (!final) {
        report_lines(ctx, ret, false);
        fflush(stderr);
        return ret;
    }
    return results_written(ctx, report_lines(ctx, ret, true));
}

}  // namespace

void dd_progress_close() {
    const std::lock_guard<std::mutex> lock(g_screen);
    close_line();
}

void dd_warn(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite(OS_COLOUR_RED, fmt, ap);
    va_end(ap);
}

void dd_tell(const dd_ctx *ctx, const char *fmt, ...) {
    if (dd_has(ctx, DD_STATUS_NONE)) return;
    va_list ap;
    va_start(ap, fmt);
    vwrite(OS_COLOUR_NONE, fmt, ap);
    va_end(ap);
}

void dd_print_progress(dd_ctx *ctx, int64_t total, int64_t bad_offset, int32_t sleep_left) {
    if (dd_has(ctx, DD_STATUS_NOXFER)) return;
    const uint64_t now = os_get_mono_ms();
    if (ctx->last_progress_ms == 0) {
        ctx->last_progress_ms = now;
        ctx->prev_bytes = ctx->bytes_done;
        return;
    }
    const uint64_t ms = now - ctx->last_progress_ms;
    if (ms <= 999) return;
    const double secs = static_cast<double>(ms) / 1000.0;
    const double speed = static_cast<double>(ctx->bytes_done - ctx->prev_bytes) / secs;
    char sz[32], sp[64], left[64], line[128];
    size_text(ctx->bytes_done, sz, sizeof(sz));
    const long done = static_cast<long>(ctx->bytes_done);
    if (sleep_left >= 0) {
        str_sprintf_s2(line, sizeof(line), "%li bytes (%s), SLEEP %dS", done, sz, sleep_left);
    } else if (bad_offset >= 0) {
        str_sprintf_s2(line, sizeof(line), "%li bytes (%s), bad_sector_offset=%li", done, sz,
                       static_cast<long>(bad_offset));
    } else if (total < 0) {
        str_sprintf_s2(line, sizeof(line), "%li bytes (%s), %s", done, sz,
                       str_speed_fmt_buf(speed, sp, sizeof(sp)));
    } else {
        const int64_t rin = ctx->rin_whole + ctx->rin_part;
        // Short reads add records beyond the count the size gave: never a negative rest.
        const double rest = static_cast<double>(std::max<int64_t>(total - rin, 0)) * ctx->ibs;
        str_duration_fmt_buf(speed > 0 ? rest / speed : 0, left, sizeof(left));
        double pct = total > 0 ? static_cast<double>(rin) / static_cast<double>(total) * 100 : 100;
        if (dd_has(ctx, DD_CONV_RESUME) && ctx->all_count > 0)
            pct = static_cast<double>(ctx->off_count + rin) / static_cast<double>(ctx->all_count) *
                  100;
        // The time is what the copy still needs at this speed: said so, or it reads as the
        // time the run took.
        str_sprintf_s2(line, sizeof(line), "%li bytes (%s), %s, %s left, %d%%", done, sz,
                       str_speed_fmt_buf(speed, sp, sizeof(sp)), left,
                       static_cast<int>(std::min(pct, 100.0)));
    }
    if (ctx->ops->progress != nullptr) ctx->ops->progress(ctx, line, sizeof(line));
    const int len = static_cast<int>(strlen(line));
    {
        const std::lock_guard<std::mutex> lock(g_screen);
        if (isatty(STDERR_FILENO) == 1) {
            // Rewritten in place; a shorter line covers what the longer one before it left on
            // the screen.
            const int prev = g_progress_len;
            fputc('\r', stderr);
            fputs(line, stderr);
            for (int i = len; i < prev; ++i) fputc(' ', stderr);
            g_progress_len = len;
            g_line_open = true;
        } else {
            // A file or a pipe gets plain lines, one each time.
            fputs(line, stderr);
            fputc('\n', stderr);
        }
        fflush(stderr);
    }
    ctx->last_progress_ms = now;
    ctx->prev_bytes = ctx->bytes_done;
    ctx->progress_shown = 1;
}

dd_result dd_report_final(dd_ctx *ctx, dd_result result) {
    return dd_report(ctx, result, true, !dd_has(ctx, DD_STATUS_NONE));
}

void dd_print_report_now(dd_ctx *ctx) {
    dd_report(ctx, DD_RES_OK, false, !dd_has(ctx, DD_STATUS_NONE));
}

void dd_poll_report(dd_ctx *ctx) {
    if (ctx->report_req.load(std::memory_order_relaxed) != 0 && ctx->report_req.exchange(0) != 0)
        dd_print_report_now(ctx);
}

void dd_hash_print(dd_ctx *ctx) {
    const dd_hash_ctx *h = dd_mode_state<dd_hash_ctx>(ctx);
    if (h == nullptr) return;
    for (size_t i = 0; i < DD_DIGESTS; ++i) {
        const dd_digest &d = k_dd_digests[i];
        if (h->arg.hash_bits & d.bit)
            digest_line(stdout, d.name, h->digest[i], file_hash_digest_size(d.bit));
    }
    if (h->arg.hash_bits & HASH_MODE_SHA256) {
        constexpr size_t row = dd_digest_row(HASH_MODE_SHA256);
        char text[2 * DD_DIGEST_MAX + 1];
        hex(h->digest[row], file_hash_digest_size(HASH_MODE_SHA256), text);
        fprintf(stdout, "https://www.virustotal.com/gui/file/%s/detection\n", text);
    }
    fflush(stdout);
}

// ---- The input's own filled ranges -----------------------------------------------------------

void dd_listed_fills_load(dd_ctx *ctx) {
    std::vector<bd_fill_range> got;
    for (int64_t i = 0;; ++i) {
        bd_fill_query q{i, {0, 0}};
        const int64_t r = bd_ioctl(ctx->in, BLOCK_GET_FILLED_RANGE, &q, sizeof(q));
        if (r == 0) break;
        if (r < 0) {
            if (r != VERR_NOT_SUPPORTED && bd_last_errno(ctx->in) != VERR_NOT_SUPPORTED)
                dd_warn(
                    "[%s] error: its list of bytes its maker could not read is unreadable: "
                    "%s\n",
                    ctx->in_show, bd_last_errstr(ctx->in));
            break;
        }
        if (q.range.length > 0) got.push_back(q.range);
    }
    if (got.empty()) return;
    std::sort(got.begin(), got.end(),
              [](const bd_fill_range &a, const bd_fill_range &b) { return a.offset < b.offset; });
    auto *list = static_cast<bd_fill_range *>(os_malloc(got.size() * sizeof(bd_fill_range)));
    if (list == nullptr) {
        dd_warn("[%s] error: no memory to keep its list of bytes its maker could not read\n",
                ctx->in_show);
        return;
    }
    std::copy(got.begin(), got.end(), list);
    ctx->in_fills = list;
    ctx->in_fill_count = static_cast<int64_t>(got.size());
    int64_t bytes = 0;
    for (const bd_fill_range &r : got) bytes += r.length;
    dd_warn(
        "[%s] lists %lld range%s (%lld bytes) its maker could not read: copied as it holds "
        "them, and reported as filled\n",
        ctx->in_show, static_cast<long long>(ctx->in_fill_count),
        ctx->in_fill_count == 1 ? "" : "s", static_cast<long long>(bytes));
}

namespace {

// The first listed range that ends after offset.
const bd_fill_range *listed_from(const dd_ctx *ctx, int64_t offset) {
    const bd_fill_range *begin = ctx->in_fills;
    return std::upper_bound(
        begin, begin + ctx->in_fill_count, offset,
        [](int64_t off, const bd_fill_range &r) { return off < r.offset + r.length; });
}

}  // namespace

void dd_listed_fills_note(dd_ctx *ctx, int64_t n) {
    if (ctx->in_fill_count == 0 || n <= 0) return;
    const int64_t from = ctx->in_offset;
    const int64_t to = from + n;
    const bd_fill_range *end = ctx->in_fills + ctx->in_fill_count;
    for (const bd_fill_range *r = listed_from(ctx, from); r != end && r->offset < to; ++r) {
        const int64_t a = std::max(r->offset, from);
        const int64_t b = std::min(r->offset + r->length, to);
        ctx->bad_bytes += b - a;
        dd_fill_note(ctx, a, b - a);
    }
}

int64_t dd_listed_fills_clear(const dd_ctx *ctx) {
    if (ctx->in_fill_count == 0) return INT64_MAX;
    const bd_fill_range *r = listed_from(ctx, ctx->in_offset);
    if (r == ctx->in_fills + ctx->in_fill_count) return INT64_MAX;
    return std::max<int64_t>(r->offset - ctx->in_offset, 0);
}
