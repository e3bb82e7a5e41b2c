// The application frame: the program's descriptor g_app and its start and end.
#include "libpal/tframe/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/posix/os_crash.h"
#include "libpal/os/posix/os_process.h"
#include "libpal/os/posix/os_service.h"
#include "libpal/tframe/pl_init.h"
#include "libpal/os/posix/os_sysinfo.h"
#include "libpal/os/os_time_f.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

// The single program descriptor: the application fills in the names, version texts and callbacks,
// the option parser fills opt, and the functions below read both.
app_info g_app{};

// The acquire load of sig_proc pairs with the release store in app_opt_init; version is the
// descriptor's own pointer, not a copy.
void app_panic_view(os_panic_app_view *view) {
    view->sig_proc = g_app.sig_proc.load(std::memory_order_acquire);
    view->started = g_app.sys.started.load(std::memory_order_acquire) != 0;
    view->version = g_app.app_ver;
}

namespace {

constexpr size_t k_baner_size = 256;
constexpr size_t k_path_size = 4096;

const char *text_or_empty(const char *s) {
    return s != nullptr ? s : "";
}

}  // namespace

namespace {

// The executable's directory, the working directory, the logger's defaults and the
// configuration path.
void app_init_env(char *exe_dir, size_t size) {
    // If the directory is unknown, exe_dir is empty, and later paths are joined to nothing.
    if (os_exe_get_dir(exe_dir, size) != 0) exe_dir[0] = '\0';
    app_switches &o = g_app.opt;
    if (o.chdir_exe && os_chdir(exe_dir) != 0)
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pal", "os_chdir(%s) error: ", exe_dir);
    char level[] = "info";
    char words[] = "time|tid|func";
    // These defaults are set before the ini file is read, so the file can override them;
    // JT_LOG_LEVEL is read afterwards and overrides the file.
    log2_ioctl(nullptr, LOG2_IOC_LEVEL_STR, level, sizeof(level));
    log2_ioctl(nullptr, LOG2_IOC_FLAGS_STR, words, sizeof(words));
    // A configuration path given by option is kept; otherwise the configuration file name is
    // placed in the executable's directory.
    if (o.conf_path == nullptr) {
        PL_ASSERT_TXT(g_app.app_conf_file != nullptr, "g_app.app_conf_file!=NULL");
        char path[k_path_size];
        path_join(path, sizeof(path), exe_dir, g_app.app_conf_file);
        o.conf_path = os_strdup(path);
    }
    log2_init_ini_file(o.conf_path, nullptr);
    if (const char *level_env = getenv("JT_LOG_LEVEL")) log2_set_level_str(nullptr, level_env);
}

// The start-up forms that end the process.
[[noreturn]] void run_conf_dump() {
    if (g_app.conf_dump_proc == nullptr) {
        printf("g_app.conf_dump_proc = NULL!\n");
    } else {
        const char *text = g_app.conf_dump_proc();
        printf("%s", text != nullptr ? text : "");
    }
    // Ends the process with status 0 after the dump; the start callbacks are never reached.
    exit(0);
}

}  // namespace

int app_opt_set() {
    PL_ASSERT_TXT(g_app.app_name != nullptr, "g_app.app_name!=NULL");
    PL_ASSERT_TXT(g_app.app_desc != nullptr, "g_app.app_desc!=NULL");
    PL_ASSERT_TXT(g_app.app_ver != nullptr, "g_app.app_ver!=NULL");
    PL_ASSERT_TXT(g_app.app_ver_date != nullptr, "g_app.app_ver_date!=NULL");
    char exe_dir[k_path_size];
    app_init_env(exe_dir, sizeof(exe_dir));
    app_switches &o = g_app.opt;
    // Command-line log settings come after app_init_env, so they override both the ini file and
    // JT_LOG_LEVEL.
    if (o.log_file != nullptr) log2_set_file(nullptr, o.log_file);
    if (o.log_net != nullptr) log2_ioctl(nullptr, LOG2_IOC_BSV_URL, o.log_net, 0);
    if (o.log_level != nullptr) log2_set_level_str(nullptr, o.log_level);
    // If the configuration path does not exist, the bare file name, relative to the working
    // directory, takes its place; if that copy fails, the old path is kept.
    if (os_access(o.conf_path, F_OK) != 0) {
        PL_LOG(LOG2_INFO, "pal", "Load default %s\n", o.conf_path);
        if (char *bare = os_strdup(g_app.app_conf_file)) {
            os_free(o.conf_path);
            o.conf_path = bare;
        }
    }
    if (g_app.conf_proc != nullptr) g_app.conf_proc(o.conf_path);
    // The key-value options are applied after conf_proc, so they win over the file's settings;
    // they are freed once applied.
    if (o.opt_kv != nullptr) {
        os_opt_kv_apply(o.opt_kv);
        os_opt_kv_free(o.opt_kv);
    }
    app_baner();

    // The conf dump, shell loop and shell command forms each exit with 0 before start_proc,
    // check_proc or daemonizing are reached.
    if (o.conf_dump) run_conf_dump();
    if (o.shell_loop != nullptr) {
        PL_ASSERT_TXT(g_app.shell_stdio_loop != nullptr, "g_app.shell_stdio_loop!=NULL");
        g_app.shell_stdio_loop(o.shell_loop);
        exit(0);
    }
    if (o.shell_cmd != nullptr) {
        // Console logging is turned off for a shell command unless JT_SH_DBG is set.
        if (getenv("JT_SH_DBG") == nullptr)
            log2_ioctl(nullptr, LOG2_IOC_CONSOLE, reinterpret_cast<void *>(intptr_t{0}), 0);
        PL_ASSERT_TXT(g_app.shell_connet_cmd != nullptr, "g_app.shell_connet_cmd!=NULL");
        g_app.shell_connet_cmd(o.shell_cmd, o.shell_arg1, o.shell_arg2);
        exit(0);
    }

    if (g_app.start_proc != nullptr) g_app.start_proc();
    // A negative check result stops the program with status 1; a missing root privilege only logs
    // a warning.
    if (g_app.check_proc != nullptr && g_app.check_proc() < 0) exit(1);
    if (o.check_root && !os_is_root())
        PL_LOG(LOG2_WARN, "pal", "%s privileges are required to run the program\n", "root");
    if (o.core_dump_dir != nullptr) {
        char dir[k_path_size];
        // An absolute dump directory is copied, possibly cut short to fit; a relative one is
        // joined to the executable's directory.
        if (o.core_dump_dir[0] == '/')
            str_safecopy_trunc(dir, sizeof(dir), o.core_dump_dir);
        else
            path_join(dir, sizeof(dir), exe_dir, o.core_dump_dir);
        os_painc_set_dump_dir(dir, g_app.app_name);
    }
    if (o.daemon) {
        os_daemonize();
        // The thread name is set again after os_daemonize, the last start-up step.
        os_thread_name_set("main");
    }
    return 0;
}

int app_opt_init(int argc, char **argv, app_sig_proc sig_proc) {
    PL_LOG(LOG2_VERB, "pal", "==>\n");
    // The release store pairs with the acquire load in app_panic_view; it comes before pl_init and
    // the callbacks.
    g_app.sig_proc.store(sig_proc, std::memory_order_release);
    pl_init();
    os_thread_name_set("main");
    char now[64] = "";
    os_get_now_time_type(6, now, sizeof(now));
    os_setenv("proc_start_time", now, 1);
    os_setenv_fmt("pid", "%u", os_getpid());
    if (g_app.init_proc != nullptr) g_app.init_proc();
    os_exe_get_cmdline(argc, argv, g_app.cmdline, sizeof(g_app.cmdline));
    // app_opt_set runs only when the application gives an option parser; without one, no
    // configuration, logging setup or daemonizing takes place here.
    if (g_app.opt_proc != nullptr) {
        g_app.opt_proc(argc, argv);
        app_opt_set();
    }
    PL_LOG(LOG2_VERB, "pal", "<==\n");
    return 0;
}

int app_opt_exit() {
    // exit_proc is cleared before the call, so a second app_opt_exit does not run it again.
    if (void (*exit_proc)() = g_app.exit_proc) {
        g_app.exit_proc = nullptr;
        exit_proc();
    }
    app_switches &o = g_app.opt;
    for (char *owned : {o.conf_path, o.log_level, o.log_file, o.log_net, o.shell_cmd, o.shell_arg1,
                        o.shell_arg2, o.shell_loop, o.core_dump_dir})
        os_free(owned);
    // Resetting the switches leaves no freed pointer behind in g_app.opt.
    o = app_switches{};
    os_thread_name_del();
    pl_exit();
    return 0;
}

const char *app_baner() {
    // A single static buffer: every call rewrites it and returns the same pointer, and a missing
    // descriptor text prints as empty.
    static char baner[k_baner_size];
    str_sprintf_s2(baner, sizeof(baner), "%s-%s-%s v%s (%s) - %s", text_or_empty(g_app.app_name),
                   text_or_empty(g_app.app_build_arch), text_or_empty(g_app.app_build_os),
                   text_or_empty(g_app.app_ver), text_or_empty(g_app.app_ver_date),
                   text_or_empty(g_app.app_desc));
    const app_switches &o = g_app.opt;
    // The banner goes to the log only for a daemon or when the command line is to be logged;
    // stderr gets it unless no_baner is set.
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
