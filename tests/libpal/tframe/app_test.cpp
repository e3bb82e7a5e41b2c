// The application frame: start, banner and end of a program.
#include "libpal/tframe/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/string/str_safe.h"

namespace {

using ::testing::ExitedWithCode;

// The frame starts and stops the whole platform, so each case runs in a child; a failed
// check names itself on the standard error stream and gives status 1.
#define CHILD_CHECK(cond)                                 \
    do {                                                  \
        if (!(cond)) {                                    \
            fprintf(stderr, "check failed: %s\n", #cond); \
            fflush(stderr);                               \
            _exit(1);                                     \
        }                                                 \
    } while (0)

int g_init_calls = 0;
int g_exit_calls = 0;

void fill_identity() {
    g_app.app_name = "jtdd";
    g_app.app_ver = "1.7.7.0";
    g_app.app_ver_date = "2025-11-27";
    g_app.app_desc = "convert and copy a file [staic]";
    g_app.app_notice = "notice line";
    g_app.app_build_arch = "x64";
    g_app.app_build_os = "linux";
    g_app.ver_id = 0x01070700;
}

int sig_cb(int) {
    return 1;
}

void init_child() {
    fill_identity();
    g_app.init_proc = [] {
        ++g_init_calls;
        return 0;
    };
    char arg0[] = "jtdd";
    char arg1[] = "if=jtp://bob:secret@host/disk?key=abc&x=1";
    char arg2[] = "of=a b";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    char before[32];
    const time_t t0 = time(nullptr);
    tm tm0{};
    strftime(before, sizeof(before), "%Y%m%d%H%M%S", localtime_r(&t0, &tm0));
    CHILD_CHECK(app_opt_init(3, argv, sig_cb) == 0);
    // The kept command line hides the credentials.
    CHILD_CHECK(strcmp(g_app.cmdline, "jtdd if=jtp://user:pwd@host/disk?key=_&x=1 \"of=a b\" ") ==
                0);
    CHILD_CHECK(g_app.sig_proc.load() == sig_cb);
    CHILD_CHECK(g_app.sys.started.load() == 1);
    CHILD_CHECK(g_init_calls == 1);
    CHILD_CHECK(getenv("pid") != nullptr && std::to_string(getpid()) == getenv("pid"));
    const char *start = getenv("proc_start_time");
    CHILD_CHECK(start != nullptr && strlen(start) == 14);
    CHILD_CHECK(strcmp(start, before) >= 0);
    char name[64];
    os_thread_name_get(name, sizeof(name));
    CHILD_CHECK(strncmp(name, "main_", 5) == 0);
    _exit(0);
}

TEST(AppOptInitDeathTest, EnvironmentThreadNameAndHooks) {
    // No option hook: no banner, no configuration.
    EXPECT_EXIT(init_child(), ExitedWithCode(0), "^$");
}

// Free hook that notes whether the two owned texts were given back.
void *g_owned[2];
int g_owned_freed = 0;
void note_free(void *p) {
    for (void *o : g_owned)
        if (p != nullptr && p == o) ++g_owned_freed;
    free(p);
}

void exit_child() {
    pl_malloc_init(malloc, realloc, note_free);
    fill_identity();
    g_app.exit_proc = [] { ++g_exit_calls; };
    char arg0[] = "jtdd";
    char *argv[] = {arg0, nullptr};
    app_opt_init(1, argv, nullptr);
    g_app.opt.conf_path = os_strdup("/etc/x.ini");
    g_app.opt.log_file = os_strdup("/tmp/x.log");
    g_owned[0] = g_app.opt.conf_path;
    g_owned[1] = g_app.opt.log_file;
    g_app.opt.daemon = 1;
    CHILD_CHECK(app_opt_exit() == 0);
    CHILD_CHECK(app_opt_exit() == 0);
    CHILD_CHECK(g_exit_calls == 1);
    CHILD_CHECK(g_owned_freed == 2);
    CHILD_CHECK(g_app.opt.conf_path == nullptr && g_app.opt.log_file == nullptr);
    CHILD_CHECK(g_app.opt.daemon == 0);
    // The platform is down: the logger refuses lines.
    CHILD_CHECK(log2_printf(nullptr, LOG2_ERR, "t", nullptr, 0, nullptr, "x") == -1);
    _exit(0);
}

TEST(AppOptExitDeathTest, ExitHookOnceOwnedTextsFreedPlatformDown) {
    EXPECT_EXIT(exit_child(), ExitedWithCode(0), "^$");
}

TEST(AppBanerDeathTest, TextAndSwitches) {
    EXPECT_EXIT(
        {
            fill_identity();
            CHILD_CHECK(strcmp(app_baner(),
                               "jtdd-x64-linux v1.7.7.0 (2025-11-27) - convert "
                               "and copy a file [staic]") == 0);
            _exit(0);
        },
        ExitedWithCode(0),
        "^jtdd-x64-linux v1\\.7\\.7\\.0 \\(2025-11-27\\) - convert and copy a file "
        "\\[staic\\]\nnotice line\n$");
    EXPECT_EXIT(
        {
            fill_identity();
            g_app.opt.no_baner = 1;
            app_baner();
            _exit(0);
        },
        ExitedWithCode(0), "^$");
    EXPECT_EXIT(
        {
            fill_identity();
            g_app.opt.daemon = 1;
            str_safecopy(g_app.cmdline, sizeof(g_app.cmdline), "jtdd if=a ");
            app_baner();
            _exit(0);
        },
        ExitedWithCode(0),
        "app_baner\\(\\): jtdd-x64-linux v1\\.7\\.7\\.0 .*\njtdd-x64-linux .*\nnotice "
        "line\ndaemon startup is complete, press any key to continue\n$");
    EXPECT_EXIT(
        {
            fill_identity();
            g_app.opt.no_baner = 1;
            g_app.opt.baner_cmdline = 1;
            str_safecopy(g_app.cmdline, sizeof(g_app.cmdline), "jtdd if=a ");
            app_baner();
            _exit(0);
        },
        ExitedWithCode(0), "app_baner\\(\\): jtdd-x64.*\n.*cmdline=\\[jtdd if=a \\] os=\\[");
}

}  // namespace
