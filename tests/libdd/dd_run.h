// Runs the copy engine in the test's own process as the command does (operands, dd_work, the
// worker, dd_wait_stop, dd_close) and captures what it prints.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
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

// Asks the run to stop settle_ms after path holds at least bytes, so that the stop finds the run
// past its first blocks: on a busy machine the start alone can outlast any fixed wait.
inline void stop_once_written(dd_ctx *ctx, const std::string &path, uintmax_t bytes,
                              int settle_ms = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline) {
        const uintmax_t n = std::filesystem::file_size(path, ec);
        if (!ec && n >= bytes) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    dd_stop(ctx);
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
