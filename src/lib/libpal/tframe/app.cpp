// The application frame: the program's descriptor g_app and its start and end.
#include "libpal/tframe/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/pl_init.h"
#include "libpal/os/posix/os_sysinfo.h"
#include "libpal/os/os_time_f.h"
#include "libpal/string/str_safe.h"

app_info g_app{};

namespace {

constexpr size_t k_baner_size = 256;

const char *text_or_empty(const char *s) {
    return s != nullptr ? s : "";
}

}  // namespace

int app_opt_init(int argc, char **argv, app_sig_proc sig_proc) {
    PL_LOG(LOG2_VERB, "pal", "==>\n");
    g_app.sig_proc.store(sig_proc, std::memory_order_release);
    pl_init();
    os_thread_name_set("main");
    char now[64] = "";
    os_get_now_time_type(6, now, sizeof(now));
    os_setenv("proc_start_time", now, 1);
    os_setenv_fmt("pid", "%u", os_getpid());
    if (g_app.init_proc != nullptr) g_app.init_proc();
    os_exe_get_cmdline(argc, argv, g_app.cmdline, sizeof(g_app.cmdline));
    PL_LOG(LOG2_VERB, "pal", "<==\n");
    return 0;
}

int app_opt_exit() {
    if (void (*exit_proc)() = g_app.exit_proc) {
        g_app.exit_proc = nullptr;
        exit_proc();
    }
    app_switches &o = g_app.opt;
    for (char *owned : {o.conf_path, o.log_level, o.log_file, o.log_net, o.shell_cmd, o.shell_arg1,
                        o.shell_arg2, o.shell_loop, o.core_dump_dir})
        os_free(owned);
    o = app_switches{};
    os_thread_name_del();
    pl_exit();
    return 0;
}

const char *app_baner() {
    static char baner[k_baner_size];
    str_sprintf_s2(baner, sizeof(baner), "%s-%s-%s v%s (%s) - %s", text_or_empty(g_app.app_name),
                   text_or_empty(g_app.app_build_arch), text_or_empty(g_app.app_build_os),
                   text_or_empty(g_app.app_ver), text_or_empty(g_app.app_ver_date),
                   text_or_empty(g_app.app_desc));
    const app_switches &o = g_app.opt;
    if (o.daemon || o.baner_cmdline) {
        PL_LOG(LOG2_INFO, "pal", "%s\n", baner);
        if (o.baner_cmdline) {
            PL_LOG(LOG2_INFO | LOG2_F_BSV_NET, "pal", "cmdline=[%s] os=[%s]\n", g_app.cmdline,
                   os_get_info_once());
        }
    }
    if (!o.no_baner) {
        fprintf(stderr, "%s\n%s\n", baner, text_or_empty(g_app.app_notice));
        if (o.daemon) fputs("daemon startup is complete, press any key to continue\n", stderr);
        fflush(stderr);
    }
    return baner;
}
