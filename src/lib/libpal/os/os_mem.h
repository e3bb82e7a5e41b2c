// Processor count and model, installed and available memory, and the memory-pressure throttle.
#pragma once

#include <cstddef>
#include <cstdint>

// Online processors; the configured count when the system reports none online; 1 when it
// reports none at all. Computed on the first call and kept for the life of the process.
int os_get_cpu_count();
// Processors the calling thread may run on (its affinity mask, which new threads inherit);
// os_get_cpu_count when the system does not say. Asked anew on each call.
int os_get_cpu_usable();

// "<model name> [<n> Core]" from the first "model name" line of /proc/cpuinfo, or
// "unkown cpu [<n> Core]" when there is none; at most 255 characters, computed once.
const char *os_get_cpu_model();

// Learns the page size (4096 with a warning when the system gives none), its base-2
// logarithm and the installed memory. Called once by platform start-up, before other
// threads exist.
void mem_init();
// The facts kept by mem_init: 4096, 12 and 0 before it ran.
int32_t mem_get_pagesize();
int32_t mem_get_pagesize_log();
uint64_t mem_get_total();

// Installed memory in bytes (physical pages times page size); 0 when the system cannot say.
uint64_t os_mem_get_total();
// The "MemAvailable:" figure of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t os_mem_get_avail();

// "<installed memory as a size text> PS=<page size>" from the figures mem_init recorded,
// e.g. "15.5G PS=4096"; "0 PS=4096" before mem_init ran. The text lives in one process-wide
// buffer: it is written only when the figures changed, so once mem_init has run, threads may
// call this and read the text at the same time.
const char *os_mem_info_str();

// Settings and state of the memory throttle. Non-positive settings are replaced by their
// defaults (80 %, 500 ms, 15000 ms) on the first call; the times are monotonic milliseconds
// kept by the throttle. One record per producer thread.
struct os_mem_usage_conf {
    int32_t usage_pct;  // threshold in percent of installed memory
    int32_t check_ms;   // least time between two memory checks
    int32_t log_ms;     // least time between two log lines
    int64_t last_log_ms;
    int64_t last_check_ms;
};

// Slows the calling producer while memory is scarce: at most once per check interval it
// reads the usage and, at or above the threshold, sleeps ((usage - threshold)^2 + 100) * 2
// milliseconds, at most 2000. Returns the milliseconds slept (0 when it did not sleep).
int os_mem_check_usage_sleep(os_mem_usage_conf *conf);

// Pieces of the above over given inputs, for checks without the live system.
namespace os_mem_detail {
int cpu_count_pick(long online, long configured);
// The text of os_mem_info_str over given figures; returns out.
char *mem_info_from(uint64_t total, int32_t page_size, char *out, size_t size);
// Returns out; cpuinfo that cannot be read counts as one without a model line.
char *cpu_model_from(const char *cpuinfo_path, int cores, char *out, size_t size);
uint64_t mem_avail_from(const char *meminfo_path);
int throttle_sleep_ms(int usage_pct, int threshold_pct);
int usage_pct(uint64_t total, uint64_t avail);
// The throttle with the usage in percent taken from usage_now instead of the system.
int check_usage_sleep(os_mem_usage_conf *conf, int (*usage_now)());
}  // namespace os_mem_detail

// The page-size rule of mem_init over a given system answer, for checks without the live
// system: the page size to keep, and its logarithm in *log2.
namespace mem_detail {
int32_t page_size_from(long system_value, int32_t *log2);
}  // namespace mem_detail
