// Captures the lines logged while it lives, through the logger's replacement hook.
#include "support/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "liblog/liblog.h"

namespace jt_test {
namespace {

std::vector<LoggedLine> *g_sink = nullptr;
// Threads of the code under test (pool workers, job threads) log while a test captures.
std::mutex g_sink_mutex;

void capture_hook(uint32_t flags, const char *tag, const char *, int, const char *func, int,
                  const char *fmt, va_list ap) {
    char buf[16384];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (g_sink == nullptr) return;
    g_sink->push_back({flags, tag ? tag : "", func ? func : "", buf});
}

}  // namespace

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        g_sink = &lines_;
    }
    log2_set_printf_hook(nullptr, capture_hook);
}

LogCapture::~LogCapture() {
    log2_set_printf_hook(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = nullptr;
}

int LogCapture::count(uint32_t level, const std::string &fragment) const {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    int n = 0;
    for (const auto &l : lines_) {
        if ((l.flags & 0xff) == level && l.text.find(fragment) != std::string::npos) ++n;
    }
    return n;
}

std::string LogCapture::dump() const {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    std::string out;
    for (const auto &l : lines_) out += "[" + std::to_string(l.flags & 0xff) + "] " + l.text;
    return out;
}

}  // namespace jt_test
