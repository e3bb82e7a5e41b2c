// Platform start-up and shutdown, and the facts about the build and the host that it records.
#include "libpal/tframe/pl_init.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "libbsv/bsv_log.h"
#include "liblog/liblog.h"
#include "liblog/logbsv.h"
#include "liblog/logfile.h"
#include "liblog/lognet.h"
#include "libpal/env/clock.h"
#include "libpal/env/tid_name.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_chdir.h"
#include "libpal/os/os_file_vdev.h"
#include "libpal/os/os_mac.h"
#include "libpal/os/os_mem.h"
#include "libpal/os/posix/os_crash.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/os/posix/os_process.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/string/str_safe.h"
#include "libpal/vfile/jtile.h"
#include "libpal/tframe/app.h"

namespace {

// Start-up and shutdown run on the main thread while no other thread exists; the atomic
// only keeps a late reader on another thread well defined.
constinit std::atomic<bool> g_started{false};

void record_system_info() {
    app_sys_info &s = g_app.sys;
    s.os_name = PL_OS_NAME;
    s.arch_name = PL_ARCH_NAME;
    s.os_id = PL_OS_ID;
    s.arch_id = PL_ARCH_ID;
    os_get_host_name(s.hostname, sizeof(s.hostname));
    s.bid = os_get_boot_time();
    s.stime = os_time_sec();
    s.start_mono_ms = os_get_mono_ms();
    s.started.store(1, std::memory_order_release);
}

}  // namespace

int os_init() {
    os_ulimit_init();
    const int64_t now = os_time_sec();
    srand(static_cast<unsigned>(now));
    pl_random_seed(static_cast<uint64_t>(now));
    os_chdir_init();
    os_panic_init();
    return 0;
}

int os_exit() {
    os_panic_exit();
    os_chdir_exit();
    return 0;
}

int pl_init() {
    // Before anything opens a file: a closed standard descriptor would be handed out to it.
    os_std_fds_fill_closed();
    PL_LOG(LOG2_VERB, "pal", "==>\n");
    if (g_started.exchange(true)) return 0;
    // The log outputs behind the logger register before anything configures it.
    bsv_record_sink_init();
    log_file_sink_init();
    log_net_sink_init();
    log_bsv_udp_sink_init();
    if (const char *level = getenv("JT_LOG_LEVEL")) log2_set_level_str(nullptr, level);
    os_panic_set_app_reader(app_panic_view);
    os_init();
    if (os_socket_init_env() == 0) PL_LOG(LOG2_ERR, "pal", "os_socket_init_env failed\n");
    // Growing a file past the process's size limit then fails that write (EFBIG) like a full
    // disk, instead of killing the process before it can report, finish or close its output.
    signal(SIGXFSZ, SIG_IGN);
    mem_init();
    os_file_init_std_env();
    jtile_init();
    record_system_info();
    return 0;
}

int pl_exit() {
    if (!g_started.exchange(false)) return 0;
    os_exit();
    os_thread_name_exit();
    log2_exit(nullptr);
    jtile_exit();
    os_file_exit_std_env();
    return 0;
}

uint64_t os_get_host_mac_id() {
    return os_mac_get_first();
}

uint64_t pl_host_id() {
    static std::once_flag once;
    // Written inside the once only; every reader passes through it.
    std::call_once(once, [] { g_app.sys.sid = os_get_host_mac_id(); });
    return g_app.sys.sid;
}

char *pl_init_detail::host_name_from(const char *node, char *buf, size_t size) {
    if (buf == nullptr || size == 0) return buf;
    if (node == nullptr || node[0] == '\0' || strcmp(node, "(none)") == 0) node = "none";
    str_lcpy(buf, node, size);
    return buf;
}

char *os_get_host_name(char *buf, size_t size) {
    utsname u{};
    return pl_init_detail::host_name_from(uname(&u) == 0 ? u.nodename : nullptr, buf, size);
}

int64_t pl_init_detail::boot_time_from(bool uptime_ok, int64_t now, int64_t uptime) {
    return uptime_ok ? now - uptime : 0;
}

int64_t os_get_boot_time() {
    struct sysinfo si {};
    const bool ok = sysinfo(&si) == 0;
    return pl_init_detail::boot_time_from(ok, os_time_sec(), ok ? si.uptime : 0);
}

void pl_exit_process(int status) {
    pl_exit();
    exit(status);
}

void os_exit_now(int status) {
    _exit(status);
}
