// The address lockout of the login library: failed logins counted per address, a lock after
// too many, the tracked addresses held to a maximum, and the login log.
//
// The lock outlives a full table: when a new address needs room, addresses without failures
// go first, then unlocked ones by their oldest failure, and a locked one only when nothing else
// is left (the one whose lock ends first). All calls are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct flog;
struct pl_map;
struct pl_mutex;
struct libpwd_opts;

// The log tag of the login library.
inline constexpr const char *LIBPWD_TAG = "pwd";

// A peer's name or address made safe for a log line: tab-escaped, so that it can neither start
// a line nor a field of its own, and with no raw control byte left for a terminal to act on
// (where the tab escape keeps one after its backslash, and for DEL, the byte is written as
// xNN). "" when memory runs out.
class pwd_log_text {
  public:
    explicit pwd_log_text(const char *text);
    const char *c_str() const { return text_.c_str(); }

  private:
    std::string text_;
};

// Milliseconds of a monotonic clock.
using ipchk_clock_fn = uint64_t (*)(void *arg);

struct ipchk_ctx {
    flog *log;    // the login log, null when none
    pl_map *ips;  // address -> ipchk_entry, under mutex
    pl_mutex *mutex;
    uint32_t max_ip_count;
    uint32_t login_fail_count;  // 0: lockout off
    uint32_t lock_minutes;
    ipchk_clock_fn now_ms;  // os_get_mono_ms unless a test sets another
    void *now_arg;
};

// One tracked address; times in monotonic milliseconds.
struct ipchk_entry {
    uint64_t first_ms;
    uint64_t last_fail_ms;
    uint64_t lock_until_ms;
    uint32_t fail_count;
};

// A new check from the settings' log_file, log_size, login_fail_count, lock_minutes and
// max_ip_count (null opts: every default). A count of 0 logs "login_fail_count=0 stop
// ipcheck!\n" at warning level. A login log that cannot be opened is left out. Null when
// memory runs out.
ipchk_ctx *ipcheck_init(const libpwd_opts *opts);
// Closes the login log and frees everything. Null does nothing.
void ipcheck_exit(ipchk_ctx *check);
// 2 with "Login failed %d times, Please try again in %0.2f minutes" in msg (4096 bytes, may
// be null) while the address is locked, else 0 (an expired lock clears the count; an
// unknown address starts being tracked). Always 0 with the lockout off.
int ipcheck_check(ipchk_ctx *check, const char *ip, char *msg);
// A successful login: a login-log line; the address is no longer tracked.
void ipcheck_ok(ipchk_ctx *check, const char *ip, const char *user);
// A failed login: a login-log line; one more failure for the address (tracked from here when
// it was not), which locks it once the count reaches login_fail_count.
void ipcheck_fail(ipchk_ctx *check, const char *ip, const char *user);
// For tests: the clock of the lockout (null restores the monotonic clock).
void ipcheck_set_clock(ipchk_ctx *check, ipchk_clock_fn fn, void *arg);
