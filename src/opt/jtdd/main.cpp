// The jtdd command: identity, log set-up, operands, and the run's exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/string/str_num.h"
#include "opt/jtdd/dd_cmdline.h"

namespace {

constexpr const char *k_version = "1.7.7.0";
constexpr const char *k_version_date = "2025-11-27";

void set_up_log() {
    char level[] = "dbg";
    char words[] = "time|tid|func";
    log2_ioctl(nullptr, 3, level, sizeof(level));
    log2_ioctl(nullptr, 5, words, sizeof(words));
    log2_ioctl(nullptr, 4, level, sizeof(level));
    const char *sh_dbg = getenv("JT_SH_DBG");
    if (sh_dbg == nullptr || str_atoi(sh_dbg) == 0) {
        char err[] = "err";
        log2_ioctl(nullptr, 4, err, sizeof(err));
    }
}

}  // namespace

int main(int argc, char **argv) {
    set_up_log();
    PL_LOG(LOG2_DBG, "dd", "ver=[%s] date=[%s]\n", k_version, k_version_date);

    dd_options opt;
    dd_options_init(&opt);
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s\n", k_version);
        return 0;
    }
    if (dd_parse_operands(argc, argv, &opt) != 0) dd_usage();

    fputs("jtdd: copying is not available in this build yet\n", stderr);
    dd_options_free(&opt);
    PL_LOG(LOG2_DBG, "dd", "<== ret=%d\n", 1);
    log2_exit(nullptr);
    return 1;
}
