// The logger's configuration from the "log" section of an ini file or ini text.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

namespace {

constexpr int32_t k_min_file_size = 2048;

// 1 when text is an integer other than 0 (blanks around it allowed).
bool non_zero_integer(const char *text) {
    if (text == nullptr) return false;
    std::string_view s(text);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && v != 0;
}

// A name that may be a URL (log targets, file names, the configuration's own name) reaches
// the debug lines only through the masking formatter: its login never shows.
class shown_name {
  public:
    explicit shown_name(const char *name) { url_safe_hide_fmt(name, text_, sizeof(text_)); }
    const char *c_str() const { return text_; }

  private:
    char text_[STR_URL_BUF_SIZE];
};

void *as_value(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

void *as_text(const char *text) {
    return const_cast<char *>(text);
}

// Reads the section's keys in their fixed order and applies each non-empty one.
void apply_section(log2_ctx *ctx, conf_handle *h, const char *section) {
    auto get = [&](const char *key) { return conf_get_str(h, section, key, ""); };

    const char *debug = get("debug");
    log2_dbg_printf("log.debug=%s\n", debug);
    if (strcmp(debug, "1") == 0) log2_set_dbg_print(1);

    const char *level = get("level");
    log2_dbg_printf("log.level=%s\n", level);
    if (*level != '\0') log2_ioctl(ctx, LOG2_IOC_LEVEL_STR, as_text(level), 0);

    const char *flags = get("flags");
    log2_dbg_printf("log.flags=%s\n", flags);
    if (*flags != '\0') log2_ioctl(ctx, LOG2_IOC_FLAGS_STR, as_text(flags), 0);

    const char *syslog = get("syslog");
    log2_dbg_printf("log.syslog=%s\n", shown_name(syslog).c_str());
    if (*syslog != '\0') {
        log2_ioctl(ctx, LOG2_IOC_SYSLOG_URL, as_text(syslog), 0);
        log2_ioctl(ctx, LOG2_IOC_SYSLOG, as_value(1), 0);
    }

    const char *bsvlog = get("bsvlog");
    log2_dbg_printf("log.bsvlog=%s\n", shown_name(bsvlog).c_str());
    if (*bsvlog != '\0') log2_ioctl(ctx, LOG2_IOC_BSV_URL, as_text(bsvlog), 0);

    // Directory and mode first: they apply to the file opened by "file".
    const char *file_dir = get("file_dir");
    log2_dbg_printf("log.file_dir=%s\n", shown_name(file_dir).c_str());
    if (*file_dir != '\0') log2_ioctl(ctx, LOG2_IOC_FILE_DIR, as_text(file_dir), 0);

    const char *file_mode = get("file_mode");
    if (*file_mode != '\0')
        log2_sink_ioctl(ctx, LOG2_SINK_FILE, LOG2_SINK_IOC_FILE_MODE, as_text(file_mode), 0);

    const char *file = get("file");
    log2_dbg_printf("log.file=%s\n", shown_name(file).c_str());
    if (*file != '\0') {
        log2_ioctl(ctx, LOG2_IOC_FILE_OPEN, as_text(file), 0);
        // The switch is on even when the file did not open; the sink then writes nothing.
        log2_ioctl(ctx, LOG2_IOC_FILE, as_value(1), 0);
    }

    const char *max_num = get("max_num_file");
    log2_dbg_printf("log.max_num_file=%s\n", max_num);
    if (*max_num != '\0') log2_ioctl(ctx, LOG2_IOC_FILE_NUM, as_value(str_atoi(max_num)), 0);

    const char *key = get("key");
    log2_dbg_printf("log.key=%s\n", *key != '\0' ? "***" : "");
    if (*key != '\0') log2_ioctl(ctx, LOG2_IOC_FILE_KEY, as_text(key), 0);

    const char *file_size = get("file_size");
    log2_dbg_printf("log.file_size=%s\n", file_size);
    if (*file_size != '\0') {
        const uint64_t size = str_parse_size(file_size);
        if (size > static_cast<uint64_t>(INT32_MAX)) {
            // Cut to 32 bits it would be an unrelated (possibly tiny or negative) cap.
            log2_printf(ctx, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                        "log2_ioctl log.file_size=%llu (must<=%d error)\n",
                        static_cast<unsigned long long>(size), INT32_MAX);
        } else if (static_cast<int32_t>(size) < k_min_file_size) {
            log2_printf(ctx, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                        "log2_ioctl log.file_size=%d (must>=%d error)\n",
                        static_cast<int32_t>(size), k_min_file_size);
        } else {
            log2_dbg_printf("log2_ioctl log.file_size=%d\n", static_cast<int32_t>(size));
            log2_ioctl(ctx, LOG2_IOC_FILE_SIZE, as_value(static_cast<intptr_t>(size)), 0);
        }
    }
}

}  // namespace

log2_ctx *log2_init_imp(const char *kind, const char *conf, const char *name) {
    if (non_zero_integer(getenv("JT_LOG_DBG"))) log2_set_dbg_print(1);
    log2_ctx *ctx = log2_ctx_for_init();
    if (ctx == nullptr) return nullptr;
    const bool is_file = kind != nullptr && strcmp(kind, "ini_file") == 0;
    const bool is_str = kind != nullptr && strcmp(kind, "ini_str") == 0;
    if (conf == nullptr) {
        log2_dbg_printf("conf=[(null)]\n");
        return ctx;
    }
    // An ini text may hold the log file's key, which is never printed.
    if (is_str) {
        log2_dbg_printf("conf=[ini text of %zu bytes]\n", strlen(conf));
    } else {
        log2_dbg_printf("conf=[%s]\n", shown_name(conf).c_str());
    }
    if (!is_file && !is_str) {
        log2_dbg_printf("type [%s] error\n", kind != nullptr ? kind : "(null)");
        return ctx;
    }
    // A log ini (beside the executable, in a shared directory for one) may have been put there
    // by anyone who can write that directory: it is read only when it is the user's own.
    conf_handle *h =
        is_file ? conf_load_imp(conf, CONF_LOAD_OWN) : conf_load_str(conf, CONF_TYPE_INI);
    if (h == nullptr) {
        if (is_file) {
            log2_dbg_printf("conf_load [%s] failed\n", shown_name(conf).c_str());
        } else {
            log2_dbg_printf("conf_load_str [%s] failed\n", "ini text");
        }
        return ctx;
    }
    char section[256] = "log";
    if (name != nullptr && *name != '\0' &&
        snprintf(section, sizeof(section), "log_%s", name) >= static_cast<int>(sizeof(section))) {
        // A cut name would read another section.
        log2_dbg_printf("name [%s] too long\n", name);
        conf_unload(h);
        return ctx;
    }
    apply_section(ctx, h, section);
    conf_unload(h);
    return ctx;
}

log2_ctx *log2_init_ini_file(const char *path, const char *name) {
    return log2_init_imp("ini_file", path, name);
}

log2_ctx *log2_init_ini_str(const char *text, const char *name) {
    return log2_init_imp("ini_str", text, name);
}
