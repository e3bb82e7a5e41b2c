// The application frame: start, banner and end of a program.
#include "libpal/tframe/app.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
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
#include "support/child_check.h"

namespace {

using ::testing::ExitedWithCode;

// The frame starts and stops the whole platform, so each case runs in a child.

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

// ---- Second stage: programs with an option hook ------------------------------------------

std::string g_conf_seen;
int32_t g_kv_int = 0;
char *g_kv_text = nullptr;
os_opt_kv g_kv[] = {
    {"level", &g_kv_int, OS_OPT_KV_INT, nullptr},
    {"name", &g_kv_text, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Starts a program whose option hook applies the switches given by set.
template <class Set>
void start_with_options(Set set) {
    fill_identity();
    g_app.app_conf_file = "jt_app_test_missing.ini";
    g_app.conf_proc = [](const char *path) {
        g_conf_seen = path != nullptr ? path : "(null)";
        return 0;
    };
    static Set s_set = set;
    g_app.opt_proc = [](int, char **) {
        s_set();
        return 0;
    };
    char arg0[] = "prog";
    char *argv[] = {arg0, nullptr};
    app_opt_init(1, argv, nullptr);
}

void second_stage_child() {
    start_with_options([] {
        g_app.opt.no_baner = 1;
        os_opt_kv_get(g_kv, "Level=7");
        os_opt_kv_get(g_kv, "name=disk");
        g_app.opt.opt_kv = g_kv;
    });
    // The missing file gives the bare default name to the configuration hook.
    CHILD_CHECK(g_conf_seen == "jt_app_test_missing.ini");
    CHILD_CHECK(g_kv_int == 7);
    CHILD_CHECK(g_kv_text != nullptr && strcmp(g_kv_text, "disk") == 0);
    CHILD_CHECK(g_kv[0].value == nullptr && g_kv[1].value == nullptr);
    CHILD_CHECK(log2_get_level(nullptr) == LOG2_INFO);
    _exit(0);
}

TEST(AppOptSetDeathTest, ConfigurationPathKeySettingsAndLogDefaults) {
    EXPECT_EXIT(second_stage_child(), ExitedWithCode(0),
                "Load default .*jt_app_test_missing\\.ini\n");
}

void existing_conf_child(const std::string &path) {
    static std::string s_path = path;
    start_with_options([] {
        g_app.opt.no_baner = 1;
        g_app.opt.conf_path = os_strdup(s_path.c_str());
    });
    CHILD_CHECK(g_conf_seen == s_path);
    // Its "log" section configured the logger over the frame's defaults.
    CHILD_CHECK(log2_get_level(nullptr) == LOG2_ERR);
    _exit(0);
}

TEST(AppOptSetDeathTest, AnExistingConfigurationIsKeptAndConfiguresTheLogger) {
    char path[] = "/tmp/jt_app_conf_XXXXXX.ini";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    const char ini[] = "[log]\nlevel=err\n";
    ASSERT_EQ(write(fd, ini, sizeof(ini) - 1), static_cast<ssize_t>(sizeof(ini) - 1));
    close(fd);
    EXPECT_EXIT(existing_conf_child(path), ExitedWithCode(0), "");
    unlink(path);
}

TEST(AppOptSetDeathTest, StartUpFormsEndTheProcess) {
    EXPECT_EXIT(start_with_options([] {
                    g_app.opt.no_baner = 1;
                    g_app.opt.shell_loop = os_strdup("x");
                    g_app.shell_stdio_loop = [](const char *arg) {
                        fprintf(stderr, "loop ran with %s\n", arg);
                        return 0;
                    };
                }),
                ExitedWithCode(0), "loop ran with x\n");
    EXPECT_EXIT(start_with_options([] {
                    g_app.opt.no_baner = 1;
                    g_app.opt.shell_loop = os_strdup("x");
                }),
                ExitedWithCode(254), "g_app\\.shell_stdio_loop!=NULL.*signo=6");
    EXPECT_EXIT(start_with_options([] {
                    g_app.opt.no_baner = 1;
                    g_app.check_proc = [] { return -1; };
                }),
                ExitedWithCode(1), "");
}

TEST(AppOptSetDeathTest, ConfDumpPrintsOnStandardOutput) {
    // The dump goes to the standard output: a pipe makes it visible to the test.
    for (const bool with_proc : {true, false}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The child would otherwise inherit and print whatever the test program still holds
        // in its standard-output buffer (a pipe under ctest is fully buffered).
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            if (with_proc) {
                start_with_options([] {
                    g_app.opt.no_baner = 1;
                    g_app.opt.conf_dump = 1;
                    g_app.conf_dump_proc = [] { return "[log]\nlevel=dbg\n"; };
                });
            } else {
                start_with_options([] {
                    g_app.opt.no_baner = 1;
                    g_app.opt.conf_dump = 1;
                });
            }
            _exit(9);
        }
        close(fds[1]);
        std::string out;
        char buf[256];
        for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, n);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(out, with_proc ? "[log]\nlevel=dbg\n" : "g_app.conf_dump_proc = NULL!\n");
    }
}

TEST(AppOptSetDeathTest, IdentityIsRequired) {
    EXPECT_EXIT(
        {
            g_app.opt_proc = [](int, char **) { return 0; };
            app_opt_init(0, nullptr, nullptr);
        },
        ExitedWithCode(254), "g_app\\.app_name!=NULL");
}

void not_root_child() {
    if (geteuid() == 0 && seteuid(65534) != 0) _exit(3);
    start_with_options([] {
        g_app.opt.no_baner = 1;
        g_app.opt.check_root = 1;
    });
    _exit(0);
}

TEST(AppOptSetDeathTest, WarnsWithoutSuperUserRights) {
    EXPECT_EXIT(not_root_child(), ExitedWithCode(0),
                "root privileges are required to run the program\n");
}

}  // namespace
