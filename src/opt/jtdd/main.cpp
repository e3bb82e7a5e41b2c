// The jtdd command: identity, platform start-up, log set-up, operands, and the exit status.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/posix/os_process.h"
#include "libpal/string/str_mask.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app.h"
#include "opt/jtdd/dd_cmdline.h"
#include "opt/jtdd/jtdd_version.h"

namespace {

void fill_identity() {
    g_app.app_name = "jtdd";
    g_app.app_ver = JTDD_VERSION;
    g_app.app_ver_date = JTDD_VERSION_DATE;
    g_app.app_desc = "convert and copy a file [staic]";
    g_app.app_notice = "(c) 2025 the jtdd developers";
    g_app.ver_id = JTDD_VERSION_ID;
    g_app.sig_proc.store(dd_signal_callback);
}

// Level "dbg" and the line format first, then "jtdd.ini" beside the executable, then the
// console: "dbg" only when JT_SH_DBG asks for it, "err" otherwise.
void set_up_log() {
    char level[] = "dbg";
    char words[] = "time|tid|func";
    log2_ioctl(nullptr, 3, level, sizeof(level));
    log2_ioctl(nullptr, 5, words, sizeof(words));
    char dir[4096];
    char ini[8192];
    if (os_exe_get_dir(dir, sizeof(dir)) == 0 &&
        path_join(ini, sizeof(ini), dir, "jtdd.ini")[0] != '\0') {
        log2_init_ini_file(ini, nullptr);  // section "log"
    }
    log2_ioctl(nullptr, 4, level, sizeof(level));
    const char *sh_dbg = getenv("JT_SH_DBG");
    if (sh_dbg == nullptr || str_atoi(sh_dbg) == 0) {
        char err[] = "err";
        log2_ioctl(nullptr, 4, err, sizeof(err));
    }
}

// The options hold their own copies of the operands now: the passwords, keys and logins in
// the arguments are overwritten where they lie, so the process list (/proc/PID/cmdline) no
// longer shows them to every local user for the whole run. A process that holds such a
// secret is also kept out of reach of other processes of the same user.
void hide_secrets(int argc, char **argv) {
    int wiped = 0;
    for (int i = 1; i < argc; ++i) wiped += str_wipe_secrets(argv[i]);
    if (wiped != 0) os_set_dumpable(0);
}

// Result lines left in the stream's buffer, and data written to the descriptor, may still be
// refused when they are flushed or the file closes (a full or failing file system). The
// descriptor is closed through a duplicate: a file system reports at every close, and the
// stream stays usable for a worker that did not stop in time.
bool stdout_closes() {
    int fd = -1;
    if (fflush(stdout) == 0 && ((fd = dup(STDOUT_FILENO)) < 0 || close(fd) == 0)) return true;
    PL_LOG(LOG2_ERR, "dd", "close [standard output] error: %s\n", os_errno_str(errno));
    return false;
}

// SIGUSR1 asks a running copy for its report; its default action ends the process. A user who
// sends it right after the start (a script that polls a fresh copy) must not kill the copy
// before the platform's handler is in place: it is ignored from the first code the program
// runs, before the libraries' constructors, until the platform start-up installs the handler.
void ignore_report_signal() {
    signal(SIGUSR1, SIG_IGN);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*k_early_signals)() = ignore_report_signal;

}  // namespace

int main(int argc, char **argv) {
    fill_identity();
    app_opt_init(argc, argv, dd_signal_callback);
    // status=none keeps the standard error to errors from the first line on: the log's outputs
    // say their notices (a syslog receiver out of reach) as soon as the log is set up, before
    // the operands are read.
    if (dd_asks_status_none(argc, argv)) log2_set_notices(0);
    set_up_log();
    PL_LOG(LOG2_DBG, "dd", "cmd=[%s]\n", g_app.cmdline);
    PL_LOG(LOG2_DBG, "dd", "ver=[%s] date=[%s]\n", JTDD_VERSION, JTDD_VERSION_DATE);

    dd_options opt;
    dd_options_init(&opt);
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        // A version that never reached its reader (a full disk, a closed output) is a failure.
        const bool written = printf("%s\n", JTDD_VERSION) >= 0 && fflush(stdout) == 0;
        return written ? 0 : 1;
    }
    // Asked for, the usage text is the result: on the standard output, status 0.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
        return dd_print_usage(stdout) ? 0 : 1;
    if (dd_parse_operands(argc, argv, &opt) != 0) dd_usage();
    hide_secrets(argc, argv);

    dd_global_init();
    dd_ctx *ctx = dd_open();
    if (ctx == nullptr) PL_LOG(LOG2_CRIT, "dd", "dd_open error\n");
    dd_signal_ctx(ctx);
    int status = dd_work(ctx, &opt) != 0 ? 1 : dd_wait_stop(ctx);
    dd_signal_ctx(nullptr);
    dd_close(ctx);
    dd_global_exit();
    dd_options_free(&opt);
    if (!stdout_closes() && status == 0) status = 1;
    PL_LOG(LOG2_DBG, "dd", "<== ret=%d\n", status);
    log2_exit(nullptr);
    app_opt_exit();
    return status;
}
