// Processor count and model, installed and available memory, and the memory-pressure throttle.
#include "libpal/os/os_mem.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size_fmt.h"

namespace {

// These hold a 4096-byte page, its logarithm 12 and 0 bytes of memory until mem_init stores the
// system's figures. Each is loaded on its own, so relaxed order is enough.
std::atomic<int32_t> g_pagesize{4096};
std::atomic<int32_t> g_pagesize_log{12};
std::atomic<uint64_t> g_mem_total{0};

constexpr size_t k_model_size = 256;
constexpr size_t k_mem_info_size = 128;

// Strips the listed whitespace from both ends. An empty or all-whitespace view gives an empty
// view, because find_first_not_of then returns npos. For example, "\tmodel name\t" gives "model
// name".
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

namespace os_mem_detail {

// A positive count is clamped to INT_MAX so that a long beyond int range cannot wrap to a negative
// value. For example, online 0 with configured 8 gives 8, and -1 with -1 gives 1.
int cpu_count_pick(long online, long configured) {
    // A failed query (-1) says as little as a count of 0.
    if (online > 0)
        return online > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                        : static_cast<int>(online);
    if (configured > 0) {
        return configured > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                            : static_cast<int>(configured);
    }
    return 1;
}

char *mem_info_from(uint64_t total, int32_t page_size, char *out, size_t size) {
    char total_text[32];
    str_size_fmt_buf(total, 0, total_text, sizeof(total_text));
    str_sprintf_s2(out, size, "%s PS=%u", total_text, static_cast<unsigned>(page_size));
    return out;
}

// An unreadable file leaves the stream failed, so the loop ends at once and the fallback text is
// written. For example, the line "model name\t: Foo CPU" with 4 cores gives "Foo CPU [4 Core]".
char *cpu_model_from(const char *cpuinfo_path, int cores, char *out, size_t size) {
    std::ifstream in(cpuinfo_path);
    std::string line;
    while (in && std::getline(in, line)) {
        const std::string_view l = line;
        const size_t colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        // The key is padded with tabs up to the colon.
        if (trim(l.substr(0, colon)) != "model name") continue;
        const std::string value(trim(l.substr(colon + 1)));
        str_sprintf_s2(out, size, "%s [%u Core]", value.c_str(), static_cast<unsigned>(cores));
        return out;
    }
    str_sprintf_s2(out, size, "unkown cpu [%u Core]", static_cast<unsigned>(cores));
    return out;
}

// A line reads like "MemAvailable:   8000 kB". from_chars takes the digits and stops at the space
// before the unit, so 8000 gives 8192000 bytes. A matching line without digits returns 0 at once,
// and no later line is tried.
uint64_t mem_avail_from(const char *meminfo_path) {
    constexpr std::string_view key = "MemAvailable:";
    std::ifstream in(meminfo_path);
    std::string line;
    while (in && std::getline(in, line)) {
        std::string_view l = line;
        if (!l.starts_with(key)) continue;
        l = trim(l.substr(key.size()));
        uint64_t kb = 0;
        const auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), kb);
        if (ec != std::errc() || p == l.data()) return 0;
        // Multiplying above this would overflow, so the result saturates at UINT64_MAX instead.
        constexpr uint64_t max_kb = std::numeric_limits<uint64_t>::max() / 1024;
        return kb > max_kb ? std::numeric_limits<uint64_t>::max() : kb * 1024;
    }
    return 0;
}

// The sleep grows with the square of the excess. At the threshold it is (0 + 100) * 2 = 200 ms. An
// excess of 10 gives 400 ms, and an excess of 30 gives 2000 ms, which is the cap.
int throttle_sleep_ms(int usage_pct, int threshold_pct) {
    const int64_t over = static_cast<int64_t>(usage_pct) - threshold_pct;
    const int64_t ms = (over * over + 100) * 2;
    return ms > 2000 ? 2000 : static_cast<int>(ms);
}

int usage_pct(uint64_t total, uint64_t avail) {
    if (total == 0) return 0;
    // Available memory at or above total counts as nothing used. For example, a total of 16 GiB
    // with 4 GiB available gives 75.
    const uint64_t used = total - (avail < total ? avail : total);
    // used <= total, so used * 100 fits unless total is above 2^57: divide first then.
    if (used > std::numeric_limits<uint64_t>::max() / 100)
        return static_cast<int>(used / (total / 100));
    return static_cast<int>(used * 100 / total);
}

int check_usage_sleep(os_mem_usage_conf *conf, int (*usage_now)()) {
    if (conf == nullptr) return 0;
    // The defaults are written back into conf, so later calls and the caller see them.
    if (conf->usage_pct <= 0) conf->usage_pct = 80;
    if (conf->check_ms <= 0) conf->check_ms = 500;
    if (conf->log_ms <= 0) conf->log_ms = 15000;

    const auto now = static_cast<int64_t>(os_get_mono_ms());
    if (now - conf->last_check_ms < conf->check_ms) return 0;
    // The stamp is set before memory is read, so a reading below the threshold also waits out a
    // full interval before the next one.
    conf->last_check_ms = now;
    const int usage = usage_now();
    if (usage < conf->usage_pct) return 0;

    const int ms = throttle_sleep_ms(usage, conf->usage_pct);
    os_sleep_ms(ms);
    const auto after = static_cast<int64_t>(os_get_mono_ms());
    // Logging has its own interval, measured from after the sleep, so a producer throttled on
    // every check logs at most once per log_ms.
    if (after - conf->last_log_ms >= conf->log_ms) {
        PL_LOG(LOG2_DBG, "pal", "mem_usage=%d%% sleep %d ms ...", usage, ms);
        conf->last_log_ms = after;
    }
    return ms;
}

}  // namespace os_mem_detail

int os_get_cpu_count() {
    // -1 means the count is not yet computed. Threads racing on the first call may each compute
    // and store it, and the later store stands.
    static std::atomic<int> cached{-1};
    int n = cached.load(std::memory_order_relaxed);
    if (n < 0) {
        n = os_mem_detail::cpu_count_pick(sysconf(_SC_NPROCESSORS_ONLN),
                                          sysconf(_SC_NPROCESSORS_CONF));
        cached.store(n, std::memory_order_relaxed);
    }
    return n;
}

int os_get_cpu_usable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // pid 0 asks for the calling thread's mask. A failed query or an empty set falls back to the
    // system-wide count.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return os_get_cpu_count();
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : os_get_cpu_count();
}

const char *os_get_cpu_model() {
    struct Model {
        char text[k_model_size];
        Model() {
            os_mem_detail::cpu_model_from("/proc/cpuinfo", os_get_cpu_count(), text, sizeof(text));
        }
    };
    // A function-local static is initialised once even under concurrent first calls, so
    // /proc/cpuinfo is read only on the first call.
    static const Model model;
    return model.text;
}

uint64_t os_mem_get_total() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // Either query may fail with -1. Returning 0 then avoids multiplying a negative value cast to
    // a huge unsigned one.
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

const char *os_mem_info_str() {
    static char text[k_mem_info_size];
    static std::mutex lock;
    char fresh[k_mem_info_size];
    // This reads the total recorded by mem_init, not a fresh query, and builds the text locally so
    // the shared buffer is touched only under the lock.
    os_mem_detail::mem_info_from(mem_get_total(), mem_get_pagesize(), fresh, sizeof(fresh));
    // Rewriting equal bytes would still race with a reader of the earlier result.
    const std::lock_guard<std::mutex> guard(lock);
    if (strcmp(text, fresh) != 0) memcpy(text, fresh, sizeof(text));
    return text;
}

uint64_t os_mem_get_avail() {
    return os_mem_detail::mem_avail_from("/proc/meminfo");
}

int os_mem_check_usage_sleep(os_mem_usage_conf *conf) {
    return os_mem_detail::check_usage_sleep(
        conf, [] { return os_mem_detail::usage_pct(os_mem_get_total(), os_mem_get_avail()); });
}

int32_t mem_detail::page_size_from(long system_value, int32_t *log2) {
    // Values above INT32_MAX are cut to INT32_MAX, and non-positive values are replaced by 4096
    // below.
    int32_t page = static_cast<int32_t>(std::min<long>(system_value, INT32_MAX));
    if (system_value <= 0) {
        PL_LOG(LOG2_WARN, "pal", "mem_pagesize get failed fix=4096");
        page = 4096;
    }
    int32_t halvings = 0;
    // The loop counts halvings down to 1, which is the floor of log2. For example, 4096 gives 12,
    // 16384 gives 14, and 6000 also gives 12.
    for (int32_t v = page; v > 1; v /= 2) ++halvings;
    if (log2) *log2 = halvings;
    return page;
}

void mem_init() {
    int32_t log2 = 0;
    const int32_t page = mem_detail::page_size_from(sysconf(_SC_PAGESIZE), &log2);
    g_pagesize.store(page, std::memory_order_relaxed);
    g_pagesize_log.store(log2, std::memory_order_relaxed);
    PL_LOG(LOG2_VERB, "pal", "pagesize=%d\n", page);
    // The total re-queries the page size itself, so a failed page-size query gives a total of 0
    // rather than one based on the 4096 fallback.
    g_mem_total.store(os_mem_get_total(), std::memory_order_relaxed);
}

int32_t mem_get_pagesize() {
    return g_pagesize.load(std::memory_order_relaxed);
}
int32_t mem_get_pagesize_log() {
    return g_pagesize_log.load(std::memory_order_relaxed);
}
uint64_t mem_get_total() {
    return g_mem_total.load(std::memory_order_relaxed);
}
