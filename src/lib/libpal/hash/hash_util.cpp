// Digest state texts and the run-time choice of the processor's hash instructions.
#include "libpal/hash/hash_util.h"

#include <cpuid.h>
#if defined(__x86_64__)
#include <sys/platform/x86.h>
#endif

#include <atomic>
#include <memory>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file2.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace pl_hash {

namespace {

constexpr size_t k_file_piece = 0x200000;
// Read access through the POSIX-style conversion with close-on-exec, as the file digests open.
constexpr uint32_t k_file_open_flags = OS_FILE_O_RDONLY | OS_FILE_O_POSIX | 0x1000;

}  // namespace

int feed_file(const char *path, void (*feed)(void *arg, const uint8_t *piece, size_t len),
              void *arg) {
    if (path == nullptr) return -1;
    c_ptr<os_file, os_file_close> file(os_file_open(path, k_file_open_flags));
    if (!file) return -1;
    c_ptr<uint8_t, os_free> buf(static_cast<uint8_t *>(os_malloc(k_file_piece)));
    if (!buf) return -1;
    for (;;) {
        const int64_t n = os_file_read(file.get(), buf.get(), k_file_piece);
        if (n < 0) return -1;
        feed(arg, buf.get(), static_cast<size_t>(n));
        if (static_cast<size_t>(n) < k_file_piece) return 0;
    }
}

state_writer::state_writer(char *out, size_t size) : out_(out), size_(size) {
    if (out_ != nullptr && size_ > 0) out_[0] = '\0';
}

void state_writer::word32(uint32_t v) {
    strcat_printf(out_, size_, first_ ? "%x" : ",%x", v);
    first_ = false;
}

void state_writer::word64(uint64_t v) {
    strcat_printf(out_, size_, first_ ? "%lx" : ",%lx", static_cast<unsigned long>(v));
    first_ = false;
}

void state_writer::bytes(std::span<const uint8_t> b) {
    for (uint8_t v : b) word32(v);
}

bool state_reader::open(const char *text, size_t want) {
    ok_ = false;
    if (text == nullptr) return false;
    rest_ = text;
    size_t items = 1;
    for (char ch : rest_) items += (ch == ',');
    ok_ = (items == want);
    return ok_;
}

bool state_reader::next_item(std::string_view &item) {
    if (!ok_) return false;
    const size_t comma = rest_.find(',');
    item = rest_.substr(0, comma);
    rest_ = comma == std::string_view::npos ? std::string_view{} : rest_.substr(comma + 1);
    return true;
}

namespace {

bool is_hex(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

bool is_blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

}  // namespace

// Items come from files and from the remote server: an item that is not a hexadecimal number
// of the field's width makes the whole text bad instead of becoming a silent 0. Checked items
// then go through the shared hexadecimal parsers.
uint64_t state_reader::item_value(unsigned bits) {
    std::string_view item;
    if (!next_item(item)) return 0;
    while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
    while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
    if (item.empty() || item.size() > bits / 4) {
        ok_ = false;
        return 0;
    }
    for (char ch : item) {
        if (!is_hex(ch)) {
            ok_ = false;
            return 0;
        }
    }
    char digits[17];
    memcpy(digits, item.data(), item.size());
    digits[item.size()] = '\0';
    if (bits == 8) return str_ato8x(digits);
    if (bits == 32) return str_ato32x(digits);
    return str_ato64x(digits);
}

uint32_t state_reader::word32() {
    return static_cast<uint32_t>(item_value(32));
}
uint64_t state_reader::word64() {
    return item_value(64);
}

void state_reader::bytes(std::span<uint8_t> b) {
    for (uint8_t &v : b) v = static_cast<uint8_t>(item_value(8));
}

bool cpu_has_sha_ext() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}

namespace {

std::atomic<int> g_sha_ext{-1};       // -1 not chosen yet, 0 portable, 1 extensions
std::atomic<bool> g_portable{false};  // pl_hash_cpu_ext(0) asked for the portable code

int cpu_level_of_processor() {
#if defined(__x86_64__)
    // Asked at run time, long after start-up: resolvers that run while the program loads
    // come before the sanitizer runtimes are ready. The C library's record of the processor
    // is read, made once by the loader: the compiler's own check would probe the processor
    // again at every start, which a virtual machine answers slowly.
    const bool v3 = CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI2) &&
                    CPU_FEATURE_ACTIVE(FMA) && CPU_FEATURE_ACTIVE(POPCNT);
    const bool v4 = v3 && CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
                    CPU_FEATURE_ACTIVE(AVX512CD) && CPU_FEATURE_ACTIVE(AVX512DQ) &&
                    CPU_FEATURE_ACTIVE(AVX512VL);
    if (v4) return 4;
    if (v3) return 3;
#endif
    return 1;
}

}  // namespace

bool use_sha_ext() {
    int v = g_sha_ext.load(std::memory_order_relaxed);
    if (v < 0) {
        v = cpu_has_sha_ext() ? 1 : 0;
        g_sha_ext.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

int cpu_level() {
    static const int level = cpu_level_of_processor();
    return g_portable.load(std::memory_order_relaxed) ? 1 : level;
}

}  // namespace pl_hash

int pl_hash_cpu_ext(int mode) {
    if (mode == 0) pl_hash::g_sha_ext.store(0);
    if (mode == 1) pl_hash::g_sha_ext.store(pl_hash::cpu_has_sha_ext() ? 1 : 0);
    if (mode == 0 || mode == 1) pl_hash::g_portable.store(mode == 0);
    return pl_hash::use_sha_ext() ? 1 : 0;
}
