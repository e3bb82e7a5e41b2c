// The logger's configuration from the "log" section of an ini file or ini text.
#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "liblog/logfile.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_mask.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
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

// A value as a wrong-value line shows it: its logins and secret items masked, whatever it is.
class masked_value {
  public:
    explicit masked_value(const char *text) {
        if (str_mask_secrets(text, text_, sizeof(text_)) < 0)
            str_lcpy(text_, "(too long)", sizeof(text_));
    }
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

constexpr std::string_view k_flag_words[] = {"no_colour", "time",     "time_ms", "func",
                                             "tid",       "tid_name", "file"};

bool is_level_name(const char *name) {
    for (int level = static_cast<int>(LOG2_CRIT); level <= static_cast<int>(LOG2_VERB); ++level) {
        if (strcmp(log_level_2_str(level), name) == 0) return true;
    }
    return false;
}

// The section being applied: where its values come from, for the lines that tell a wrong one.
struct section_ref {
    log2_ctx *ctx;
    conf_handle *h;
    const char *source;  // the file's path, or "ini text"
    const char *name;

    const char *get(const char *key) const { return conf_get_str(h, name, key, ""); }
    // The one line for a wrong value: what fmt says is wrong and used instead.
    void wrong(const char *key, const char *value, const char *fmt, ...) const
        __attribute__((format(printf, 4, 5))) {
        char what[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(what, sizeof(what), fmt, ap);
        va_end(ap);
        conf_say_value(source, name, key, value, "%s", what);
    }
};

// The words of flags that name a piece of the line, joined by "|" into known; the first other
// word into bad.
void split_flag_words(std::string_view words, std::string *known, std::string *bad) {
    while (true) {
        const size_t bar = words.find('|');
        const std::string_view word = words.substr(0, bar);
        if (std::find(std::begin(k_flag_words), std::end(k_flag_words), word) !=
            std::end(k_flag_words)) {
            if (!known->empty()) *known += '|';
            *known += word;
        } else if (bad->empty()) {
            *bad = word.empty() ? std::string("an empty word") : std::string(word);
        }
        if (bar == std::string_view::npos) break;
        words.remove_prefix(bar + 1);
    }
}

void apply_level_and_flags(const section_ref &sec) {
    log2_ctx *ctx = sec.ctx;
    const char *debug = sec.get("debug");
    log2_dbg_printf("log.debug=%s\n", debug);
    if (strcmp(debug, "1") == 0) {
        log2_set_dbg_print(1);
    } else if (*debug != '\0' && strcmp(debug, "0") != 0) {
        sec.wrong("debug", debug, "neither 0 nor 1; debug printing stays off");
    }

    const char *level = sec.get("level");
    log2_dbg_printf("log.level=%s\n", level);
    if (*level != '\0') {
        if (is_level_name(level)) {
            log2_ioctl(ctx, LOG2_IOC_LEVEL_STR, as_text(level), 0);
        } else {
            sec.wrong("level", level, "not a level (%s); the level stays %s", log_level_names_str(),
                      log2_get_level_str(ctx));
        }
    }

    const char *flags = sec.get("flags");
    log2_dbg_printf("log.flags=%s\n", flags);
    if (*flags != '\0') {
        std::string known, bad;
        split_flag_words(flags, &known, &bad);
        if (!bad.empty()) {
            sec.wrong("flags", flags,
                      "%s is no word of the line format (no_colour, time, time_ms, func, tid, "
                      "tid_name, file); %s",
                      bad.c_str(),
                      known.empty() ? "the format stays as it was" : "the other words apply");
        }
        if (!known.empty()) log2_ioctl(ctx, LOG2_IOC_FLAGS_STR, as_text(known.c_str()), 0);
    }
}

void apply_targets(const section_ref &sec) {
    log2_ctx *ctx = sec.ctx;
    const char *syslog = sec.get("syslog");
    log2_dbg_printf("log.syslog=%s\n", shown_name(syslog).c_str());
    if (*syslog != '\0') {
        if (log2_ioctl(ctx, LOG2_IOC_SYSLOG_URL, as_text(syslog), 0) == 0) {
            log2_ioctl(ctx, LOG2_IOC_SYSLOG, as_value(1), 0);
        } else {
            sec.wrong("syslog", masked_value(syslog).c_str(),
                      "not a syslog address (udp://HOST[:PORT] or tcp://HOST[:PORT]); no line "
                      "goes to syslog");
        }
    }

    const char *bsvlog = sec.get("bsvlog");
    log2_dbg_printf("log.bsvlog=%s\n", shown_name(bsvlog).c_str());
    if (*bsvlog != '\0' && log2_ioctl(ctx, LOG2_IOC_BSV_URL, as_text(bsvlog), 0) != 0) {
        sec.wrong("bsvlog", masked_value(bsvlog).c_str(),
                  "not a UDP address (udp://HOST[:PORT]); no record is sent");
    }
}

void apply_file(const section_ref &sec) {
    log2_ctx *ctx = sec.ctx;
    // Directory and mode first: they apply to the file opened by "file".
    const char *file_dir = sec.get("file_dir");
    log2_dbg_printf("log.file_dir=%s\n", shown_name(file_dir).c_str());
    if (*file_dir != '\0') log2_ioctl(ctx, LOG2_IOC_FILE_DIR, as_text(file_dir), 0);

    const char *file_mode = sec.get("file_mode");
    if (*file_mode != '\0' &&
        log2_sink_ioctl(ctx, LOG2_SINK_FILE, LOG2_SINK_IOC_FILE_MODE, as_text(file_mode), 0) != 0) {
        sec.wrong("file_mode", file_mode, "neither a (append) nor w (start afresh); a is used");
    }

    const char *file = sec.get("file");
    log2_dbg_printf("log.file=%s\n", shown_name(file).c_str());
    bool file_open = false;
    if (*file != '\0') {
        file_open = log2_ioctl(ctx, LOG2_IOC_FILE_OPEN, as_text(file), 0) == 0;
        // The switch is on even when the file did not open; the sink then writes nothing.
        log2_ioctl(ctx, LOG2_IOC_FILE, as_value(1), 0);
        if (!file_open) {
            log2_info info{};
            log2_get_info(ctx, &info);
            sec.wrong("file", masked_value(file).c_str(), "%s; no log file is written",
                      info.file_error[0] != '\0' ? info.file_error : "cannot be opened");
        }
    }

    const char *max_num = sec.get("max_num_file");
    log2_dbg_printf("log.max_num_file=%s\n", max_num);
    if (*max_num != '\0') {
        int64_t n = 0;
        if (conf_int_in_range(max_num, 0, INT32_MAX, &n) != 0 || n == 1) {
            sec.wrong("max_num_file", max_num,
                      "not a whole number of files to keep (2 or more, or 0 for all); no file "
                      "is pruned");
        } else if (file_open) {
            log2_ioctl(ctx, LOG2_IOC_FILE_NUM, as_value(static_cast<intptr_t>(n)), 0);
        }
    }

    const char *key = sec.get("key");
    log2_dbg_printf("log.key=%s\n", *key != '\0' ? "***" : "");
    if (*key != '\0') log2_ioctl(ctx, LOG2_IOC_FILE_KEY, as_text(key), 0);

    const char *file_size = sec.get("file_size");
    log2_dbg_printf("log.file_size=%s\n", file_size);
    if (*file_size != '\0') {
        uint64_t size = 0;
        log2_info info{};
        log2_get_info(ctx, &info);
        if (str_parse_size_exact(file_size, &size) != 0 || size < k_min_file_size ||
            size > static_cast<uint64_t>(INT32_MAX)) {
            sec.wrong("file_size", file_size, "not a size from %d bytes to 2G-1; %d is used",
                      k_min_file_size,
                      info.file_max_size > 0 ? info.file_max_size : LOG_FILE_DEFAULT_MAX_SIZE);
        } else {
            log2_dbg_printf("log2_ioctl log.file_size=%d\n", static_cast<int32_t>(size));
            log2_ioctl(ctx, LOG2_IOC_FILE_SIZE, as_value(static_cast<intptr_t>(size)), 0);
        }
    }
}

// Reads the section's keys in their fixed order and applies each non-empty one; each value that
// cannot be used as written gets one line that names it and says what is used instead.
void apply_section(const section_ref &sec) {
    apply_level_and_flags(sec);
    apply_targets(sec);
    apply_file(sec);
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
    apply_section(section_ref{ctx, h, is_file ? conf : "ini text", section});
    conf_unload(h);
    return ctx;
}

log2_ctx *log2_init_ini_file(const char *path, const char *name) {
    return log2_init_imp("ini_file", path, name);
}

log2_ctx *log2_init_ini_str(const char *text, const char *name) {
    return log2_init_imp("ini_str", text, name);
}
