// Runs the copy engine in the test's own process as the command does (operands, dd_work, the
// worker, dd_wait_stop, dd_close) and captures what it prints.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libdd/libdd.h"
#include "opt/jtdd/dd_cmdline.h"
#include "support/fault_bd.h"
#include "support/log_level.h"
#include "support/std_capture.h"
#include "support/text_check.h"

namespace jt_test {

struct DdResult {
    int status;       // the exit status the command would end with
    std::string out;  // standard output
    std::string err;  // standard error, colour sequences removed
};

// edit changes the parsed options before the run; during runs on the test's thread while the
// worker runs (it may stop the run or ask for a report).
inline DdResult dd_run_args(const std::vector<std::string> &args,
                            const std::function<void(dd_options &)> &edit = nullptr,
                            const std::function<void(dd_ctx *)> &during = nullptr) {
    EXPECT_TRUE(fault_bd_install());
    dd_global_init();
    ScopedLogLevel level(LOG2_WARN);
    std::vector<std::string> words = args;
    std::vector<char *> argv{const_cast<char *>("jtdd")};
    for (auto &w : words) argv.push_back(w.data());
    dd_options opt;
    dd_options_init(&opt);
    EXPECT_EQ(dd_parse_operands(static_cast<int>(argv.size()), argv.data(), &opt), 0);
    if (edit) edit(opt);
    DdResult r{};
    {
        StdCapture out(1);
        StdCapture err(2);
        dd_ctx *ctx = dd_open();
        if (dd_work(ctx, &opt) != 0) {
            r.status = 1;
        } else {
            if (during) during(ctx);
            r.status = dd_wait_stop(ctx);
        }
        dd_close(ctx);
        r.err = plain(err.finish());
        r.out = out.finish();
    }
    dd_options_free(&opt);
    return r;
}

// Equal bytes, or where the first difference lies (large texts are not printed whole).
inline testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
    if (got == want) return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                       << ", first difference at byte " << i;
}

}  // namespace jt_test
