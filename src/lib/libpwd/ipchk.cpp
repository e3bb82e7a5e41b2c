// The address lockout: failure counts and locks per address, the choice of the address to
// forget when the table is full, and the login log.
#include "libpwd/ipchk.h"

#include <cstdio>
#include <string>

#include "libpal/basic/c_ptr.h"
#include "libpal/basic/pl_map.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "liblog/flog.h"
#include "liblog/liblog.h"
#include "libpwd/libpwd.h"

namespace {

// A zero in the options selects these defaults. login_fail_count has no default: 0 there turns the
// lockout off.
constexpr uint32_t k_default_lock_minutes = 60;
constexpr uint32_t k_default_max_ip_count = 10000;
constexpr uint64_t k_ms_per_minute = 60000;

// Matches ipchk_clock_fn; the argument is ignored.
uint64_t mono_ms(void *) {
    return os_get_mono_ms();
}

bool lockout_on(const ipchk_ctx *c) {
    return c != nullptr && c->login_fail_count > 0;
}

// An address at the limit whose lock time has passed counts as unlocked.
bool is_locked(const ipchk_ctx *c, const ipchk_entry *e, uint64_t now) {
    return e->fail_count >= c->login_fail_count && now < e->lock_until_ms;
}

// Forgets one address to make room. Addresses without failures go first (the oldest), then
// unlocked ones by their oldest failure; a locked address only when all are locked, the one
// whose lock ends first. Filling the table thus never frees a lock while anything else is left.
void purge(ipchk_ctx *c, uint64_t now) {
    // Rank 3 starts above every real rank, so the first entry seen is taken. A lower rank always
    // wins, and within a rank the earlier time wins. For example, an address without failures
    // first seen at 50 is dropped before an unlocked one whose last failure was at 10.
    int best_rank = 3;
    uint64_t best_when = UINT64_MAX;
    const char *best_key = nullptr;
    pl_map_iter it;
    for (int r = pl_map_iter_begin(c->ips, &it, 0); r == 0; r = pl_map_iter_next(c->ips, &it)) {
        const auto *e = static_cast<const ipchk_entry *>(it.value);
        int rank = 2;
        uint64_t when = e->lock_until_ms;
        if (e->fail_count == 0) {
            rank = 0;
            when = e->first_ms;
        } else if (!is_locked(c, e, now)) {
            rank = 1;
            when = e->last_fail_ms;
        }
        if (rank < best_rank || (rank == best_rank && when < best_when)) {
            best_rank = rank;
            best_when = when;
            best_key = static_cast<const char *>(it.key);
        }
    }
    if (best_key == nullptr) return;
    // The key is copied first because it belongs to the map, which frees it on deletion.
    const std::string key = best_key;  // the map frees its own copy of the key
    pl_map_del(c->ips, key.c_str());
}

// Starts tracking ip; null when memory runs out. Under the mutex.
ipchk_entry *track(ipchk_ctx *c, const char *ip, uint64_t now) {
    // At most one address is forgotten per new one, so a full table stays at max_ip_count.
    if (pl_map_count(c->ips) >= static_cast<int64_t>(c->max_ip_count)) purge(c, now);
    auto *e = static_cast<ipchk_entry *>(os_malloc0(sizeof(ipchk_entry)));
    if (e == nullptr) return nullptr;
    e->first_ms = now;
    if (pl_map_set(c->ips, ip, e) != 0) {
        os_free(e);
        return nullptr;
    }
    return e;
}

void log_login(ipchk_ctx *c, const char *fmt, const char *ip, const char *user) {
    if (c->log == nullptr) return;
    // Both texts are escaped; the format's first %s takes the user and the second the address.
    const pwd_log_text u(user), a(ip);
    flog_printf(c->log, fmt, u.c_str(), a.c_str());
}

}  // namespace

pwd_log_text::pwd_log_text(const char *text) {
    // If escaping fails, the text stays empty.
    c_ptr<char, os_free> tab(str_escape_tab(text));
    if (!tab) return;
    for (const char *p = tab.get(); *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7f) {
            text_ += *p;
            continue;
        }
        char hex[8];
        // Control bytes left after tab escaping become "x" and two hex digits, for example 0x01
        // becomes "x01", and DEL becomes "\x7f".
        snprintf(hex, sizeof(hex), c == 0x7f ? "\\x%02x" : "x%02x", c);
        text_ += hex;
    }
}

ipchk_ctx *ipcheck_init(const libpwd_opts *opts) {
    // Null options mean all-zero settings: defaults everywhere and the lockout off.
    const libpwd_opts defaults{};
    if (opts == nullptr) opts = &defaults;
    auto *c = static_cast<ipchk_ctx *>(os_malloc0(sizeof(ipchk_ctx)));
    if (c == nullptr) return nullptr;
    c->ips = pl_map_new_dict(PL_MAP_KEY_COPY | PL_MAP_VAL_FREE);
    c->mutex = mutex_malloc();
    if (c->ips == nullptr || c->mutex == nullptr) {
        // ipcheck_exit also takes a half-built context.
        ipcheck_exit(c);
        return nullptr;
    }
    c->login_fail_count = opts->login_fail_count;
    c->lock_minutes = opts->lock_minutes != 0 ? opts->lock_minutes : k_default_lock_minutes;
    c->max_ip_count = opts->max_ip_count != 0 ? opts->max_ip_count : k_default_max_ip_count;
    c->now_ms = mono_ms;
    // Without a non-empty path, or if flog_open fails, log stays null and log_login writes
    // nothing.
    if (opts->log_file != nullptr && opts->log_file[0] != '\0') {
        const flog_opt fo{opts->log_size, FLOG_F_TIME};
        c->log = flog_open(opts->log_file, &fo);
    }
    if (c->login_fail_count == 0)
        PL_LOG(LOG2_WARN, LIBPWD_TAG, "login_fail_count=0 stop ipcheck!\n");
    return c;
}

void ipcheck_exit(ipchk_ctx *c) {
    if (c == nullptr) return;
    flog_close(c->log);
    if (c->ips != nullptr) pl_map_exit(c->ips);
    mutex_free(c->mutex);
    os_free(c);
}

int ipcheck_check(ipchk_ctx *c, const char *ip, char *msg) {
    if (!lockout_on(c)) return 0;
    if (ip == nullptr) ip = "";
    // The clock is read before the mutex is taken.
    const uint64_t now = c->now_ms(c->now_arg);
    pl_mutex_guard lock(c->mutex);
    auto *e = static_cast<ipchk_entry *>(pl_map_get(c->ips, ip));
    if (e == nullptr) {
        // An address seen for the first time is tracked with no failures. If tracking fails, the
        // login is still allowed.
        track(c, ip, now);
        return 0;
    }
    if (e->fail_count < c->login_fail_count) return 0;
    // For example, a lock until 300000 checked at now 120000 reports 3.00 minutes and returns 2.
    if (now < e->lock_until_ms) {
        if (msg != nullptr) {
            str_sprintf_s2(msg, LIBPWD_MSG_SIZE,
                           "Login failed %d times, Please try again in %0.2f minutes",
                           static_cast<int>(e->fail_count),
                           static_cast<double>(e->lock_until_ms - now) / k_ms_per_minute);
        }
        return 2;
    }
    // The lock has ended: the count is reset, so the next failure starts again from 1 instead of
    // locking at once.
    e->fail_count = 0;
    e->lock_until_ms = 0;
    return 0;
}

void ipcheck_ok(ipchk_ctx *c, const char *ip, const char *user) {
    if (c == nullptr) return;
    if (ip == nullptr) ip = "";
    // The log is written even with the lockout off; a success forgets the address.
    log_login(c, "\tinfo\t%s\tlogin\tlogin from %s\n", ip, user);
    if (!lockout_on(c)) return;
    pl_mutex_guard lock(c->mutex);
    pl_map_del(c->ips, ip);
}

void ipcheck_fail(ipchk_ctx *c, const char *ip, const char *user) {
    if (c == nullptr) return;
    if (ip == nullptr) ip = "";
    log_login(c, "\twarn\t%s\tlogin\tlogin failed form %s\n", ip, user);
    if (!lockout_on(c)) return;
    const uint64_t now = c->now_ms(c->now_arg);
    pl_mutex_guard lock(c->mutex);
    auto *e = static_cast<ipchk_entry *>(pl_map_get(c->ips, ip));
    // An address forgotten since its check still counts its failure.
    if (e == nullptr) e = track(c, ip, now);
    if (e == nullptr) return;
    e->last_fail_ms = now;
    ++e->fail_count;
    // With a limit of 5 and 60 minutes, the 5th failure at 1000 locks until 3601000. Each later
    // failure moves the end to 60 minutes after itself.
    if (e->fail_count >= c->login_fail_count)
        e->lock_until_ms = now + uint64_t{c->lock_minutes} * k_ms_per_minute;
}

void ipcheck_set_clock(ipchk_ctx *c, ipchk_clock_fn fn, void *arg) {
    // A null fn restores the default clock and drops arg.
    c->now_ms = fn != nullptr ? fn : mono_ms;
    c->now_arg = fn != nullptr ? arg : nullptr;
}
