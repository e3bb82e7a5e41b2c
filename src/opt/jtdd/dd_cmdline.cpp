// The jtdd command line: operands, flag lists, usage text and the signal callback.
#include "opt/jtdd/dd_cmdline.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_crash.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_hash.h"
#include "opt/jtdd/jtdd_version.h"

const char k_dd_conv_words[] =
    "notrunc\0sync\0noerror\0fsync\0swab\0resume\0bad_read\0off_blocks\0cal_one_task\0"
    "cal_force_local\0";
const char k_dd_iflag_words[] = "skip_bytes\0direct\0file\0vss\0";
const char k_dd_oflag_words[] = "seek_bytes\0direct\0file\0";
const char k_dd_status_words[] = "none\0noxfer\0md5\0sha1\0";

namespace {

constexpr const char *k_usage =
    "jtdd v" JTDD_VERSION " (" JTDD_VERSION_DATE ") [little] - "
    "convert and copy a file [staic]\n"
    "(c) 2025 the jtdd developers\n"
    "\n"
    "usage: jtdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
    "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
    "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
    "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tibs=N       Read N bytes at a time\n"
    "\tobs=N       Write N bytes at a time\n"
    "\tmbs=N       Sync Diff N bytes at a time\n"
    "\tcount=N     copy only N input blocksn\n"
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
    "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
    "\tif=FILE     read from FILE instead of stdin\n"
    "\tof=FILE     write to FILE instead of stdout\n"
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
    "\tconv=notrunc   Don't truncate output file\n"
    "\tconv=noerror   Continue after read errors\n"
    "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
    "\tconv=sync      Pad blocks with zeros\n"
    "\tconv=fsync     Physically write data out before finishing\n"
    "\tconv=swab      Swap every pair of bytes\n"
    "\tconv=resume    Continue writing at the end of the output file\n"
    "\tconv=off_blocks offset=N is in BLOCKS\n"
    "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
    "\tconv=cal_force_local [hash bcount] force local calculation\n"
    "\tiflag=skip_bytes skip=N is in bytes\n"
    "\toflag=seek_bytes seek=N is in bytes\n"
    "\tiflag=direct   use direct I/O for data\n"
    "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
    "\tiflag=vss   use windows shadow copy file\n"
    "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
    "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
    "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
    "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
    "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
    "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
    "\tdisable_pack_transport=[1|0] disable pack transport\n"
    "\tdisable_pack_ahead=[1|0] pack JTZ output blocks in turn, not ahead on all processors\n"
    "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
    "\tbs_count=[1-%d] The number of hash blocks is cal each time\n"
    "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
    "\tbcount_mode=[u8] Calculate the distribution of data\n"
    "\tdiff_mode=[byte|bs|bin] Compare mode\n"
    "\tdiff_max_count=[1-%d] Record the maximum number of different positions\n"
    "\tsync_mode=[auto] Synchronize file data\n"
    "\tstatus=noxfer  Suppress rate output\n"
    "\tstatus=none    Suppress all output\n"
    "\tstatus=md5     output MD5 value of copy data\n"
    "\tproxy_name=[name] jt_proxy.ini proxy_name\n"
    "\tproxy_url=[http|sock4|sock5] set proxy url\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
    "\n"
    "\n"
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";

constexpr int k_bs_count_max = 4096;
constexpr int k_diff_max_count_max = 8192;

// The operands, in table order; the index selects the action.
constexpr std::string_view k_keywords[] = {
    "bs", "mbs", "count", "seek", "skip", "offset", "if", "of", "status", "proxy", "proxy_url",
    "ibs", "obs", "conv", "iflag", "oflag", "level", "retry_open", "bad_fill_str",
    "bad_skip_sectors", "bad_retry_count", "retry_timeout_minutes", "retry_delay_seconds",
    "disable_os_hibernate", "disable_pack_transport", "disable_pack_ahead", "cool_down", "bs_count", "clear_mode",
    "hash_mode", "bcount_mode", "diff_mode", "diff_max_count", "sync_mode",
};

enum kw : int {
    KW_BS, KW_MBS, KW_COUNT, KW_SEEK, KW_SKIP, KW_OFFSET, KW_IF, KW_OF, KW_STATUS, KW_PROXY,
    KW_PROXY_URL, KW_IBS, KW_OBS, KW_CONV, KW_IFLAG, KW_OFLAG, KW_LEVEL, KW_RETRY_OPEN,
    KW_BAD_FILL_STR, KW_BAD_SKIP_SECTORS, KW_BAD_RETRY_COUNT, KW_RETRY_TIMEOUT_MINUTES,
    KW_RETRY_DELAY_SECONDS, KW_DISABLE_OS_HIBERNATE, KW_DISABLE_PACK_TRANSPORT, KW_DISABLE_PACK_AHEAD, KW_COOL_DOWN,
    KW_BS_COUNT, KW_CLEAR_MODE, KW_HASH_MODE, KW_BCOUNT_MODE, KW_DIFF_MODE, KW_DIFF_MAX_COUNT,
    KW_SYNC_MODE,
};
static_assert(std::size(k_keywords) == 34);

int keyword_index(std::string_view key) {
    for (size_t i = 0; i < std::size(k_keywords); ++i) {
        if (k_keywords[i] == key) return static_cast<int>(i);
    }
    return -1;
}

// A size operand is read whole or refused: text after the number ("2x3", "1M1") or a part of
// a block or byte ("skip=1.5") is a typo, and reading only its first digits would copy another
// amount or move the data to another offset than the user meant. A critical line ends the
// program with status 1 before anything opens.
uint64_t size_64(const char *key, const char *value) {
    uint64_t n = 0;
    if (str_parse_size_exact(value, &n) != 0) {
        PL_LOG(LOG2_CRIT, "dd", "error: %s=%s is not a size\n", key, value);
    }
    return n;
}

// Block sizes live in signed 32-bit fields: a larger size is refused rather than cut to
// another, smaller size that the user never asked for.
int32_t size_32(const char *key, const char *value) {
    const uint64_t n = size_64(key, value);
    if (n > INT32_MAX) {
        PL_LOG(LOG2_CRIT, "dd", "error: %s=%s out of range [0-%d]\n", key, value, INT32_MAX);
    }
    return static_cast<int32_t>(n);
}

// Bit of the word "file" in the iflag and oflag lists.
constexpr uint32_t k_file_word_bit = 0x4;

// Adds iflag or oflag words at their shift; the word "file" clears image probing instead.
void add_open_flags(dd_options *opt, uint32_t bits, int shift, uint32_t image_flag) {
    if (bits & k_file_word_bit) {
        opt->flags = (opt->flags | ((bits & ~k_file_word_bit) << shift)) & ~image_flag;
    } else {
        opt->flags |= bits << shift;
    }
}

// The switches take exactly "0" or "1": their 8-bit fields would wrap anything larger
// (256 would read as 0).
bool switch_value(const char *value, uint8_t *out) {
    if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) return false;
    *out = static_cast<uint8_t>(value[0] - '0');
    return true;
}

char *dup_value(char *old, const char *value) {
    os_free(old);
    return safe_strdup(value);
}

}  // namespace

uint32_t parse_comma_flags(char *text, const char *words, const char *keyword) {
    uint32_t bits = 0;
    char *item = text;
    while (true) {
        char *comma = strchr(item, ',');
        if (comma != nullptr) *comma = '\0';
        int index = 0;
        bool found = false;
        for (const char *w = words; *w != '\0'; w += strlen(w) + 1, ++index) {
            if (strcmp(w, item) == 0) {
                found = true;
                break;
            }
        }
        if (!found) {
            PL_LOG(LOG2_CRIT, "dd", "error: invalid arg [%s] in [%s]\n", item, keyword);
        } else if (index < 32) {
            bits |= uint32_t{1} << index;
        }
        if (comma == nullptr) break;
        *comma = ',';  // the caller's text is given back as it was
        item = comma + 1;
    }
    return bits;
}

void dd_usage() {
    fprintf(stderr, k_usage, k_bs_count_max, k_diff_max_count_max);
    exit(1);
}

int dd_parse_operands(int argc, char **argv, dd_options *opt) {
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        if (strcmp(arg, "--") == 0) continue;
        char *eq = strchr(arg, '=');
        if (eq == nullptr) return -1;
        const int k = keyword_index(std::string_view(arg, static_cast<size_t>(eq - arg)));
        if (k < 0) return -1;
        *eq = '\0';
        const char *key = arg;
        char *value = eq + 1;
        switch (k) {
            case KW_BS: opt->ibs = opt->obs = size_32(key, value); break;
            case KW_MBS: opt->mbs = size_32(key, value); break;
            case KW_COUNT:
                opt->count = size_64(key, value);
                opt->flags |= DD_F_COUNT;
                break;
            case KW_SEEK: opt->seek = size_64(key, value); break;
            case KW_SKIP: opt->skip = size_64(key, value); break;
            case KW_OFFSET:
                opt->seek = opt->skip = size_64(key, value);
                opt->flags |= DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES;
                break;
            case KW_IF: opt->if_ = dup_value(opt->if_, value); break;
            case KW_OF: opt->of = dup_value(opt->of, value); break;
            case KW_STATUS:
                opt->flags |= parse_comma_flags(value, k_dd_status_words, key) << 24;
                break;
            case KW_PROXY: opt->proxy = dup_value(opt->proxy, value); break;
            case KW_PROXY_URL: opt->proxy_url = dup_value(opt->proxy_url, value); break;
            case KW_IBS: opt->ibs = size_32(key, value); break;
            case KW_OBS: opt->obs = size_32(key, value); break;
            case KW_CONV: opt->flags |= parse_comma_flags(value, k_dd_conv_words, key); break;
            case KW_IFLAG:
                add_open_flags(opt, parse_comma_flags(value, k_dd_iflag_words, key), 16,
                               DD_IFLAG_IMAGE);
                break;
            case KW_OFLAG:
                add_open_flags(opt, parse_comma_flags(value, k_dd_oflag_words, key), 20,
                               DD_OFLAG_IMAGE);
                break;
            case KW_LEVEL:
                log2_set_level_str(nullptr, value);
                if (strcmp(value, "dbg") == 0 || strcmp(value, "verb") == 0) {
                    char words[] = "time|tid|func";
                    log2_ioctl(nullptr, LOG2_IOC_FLAGS_STR, words, sizeof(words));
                }
                break;
            case KW_RETRY_OPEN:
                opt->retry_open = str_atoi(value);
                opt->retry_kind = DD_RETRY_BY_OPEN;
                break;
            case KW_BAD_FILL_STR:
                str_safecopy_trunc(opt->bad_fill_str, sizeof(opt->bad_fill_str), value);
                break;
            case KW_BAD_SKIP_SECTORS: opt->bad_skip_sectors = str_atoi(value); break;
            case KW_BAD_RETRY_COUNT: opt->bad_retry_count = str_atoi(value); break;
            case KW_RETRY_TIMEOUT_MINUTES:
                opt->retry_timeout_minutes = str_atoi(value);
                opt->retry_kind = DD_RETRY_BY_TIME;
                break;
            case KW_RETRY_DELAY_SECONDS: opt->retry_delay_seconds = str_atoi(value); break;
            case KW_DISABLE_OS_HIBERNATE:
                if (!switch_value(value, &opt->disable_os_hibernate)) return -1;
                break;
            case KW_DISABLE_PACK_TRANSPORT:
                if (!switch_value(value, &opt->disable_pack_transport)) return -1;
                break;
            case KW_DISABLE_PACK_AHEAD:
                if (!switch_value(value, &opt->disable_pack_ahead)) return -1;
                break;
            case KW_COOL_DOWN: {
                char *sep = strpbrk(value, "-_");
                if (sep == nullptr) return -1;
                const char saved = *sep;
                *sep = '\0';
                // Minutes to milliseconds in 64 bits: a long period must not wrap.
                opt->cool_down_work_ms = int64_t{str_atoi(value)} * 60000;
                opt->cool_down_rest_ms = int64_t{str_atoi(sep + 1)} * 60000;
                *sep = saved;
                break;
            }
            case KW_BS_COUNT: {
                const int32_t n = str_atoi(value);
                opt->bs_count = n < 1 ? 1 : n;
                break;
            }
            case KW_CLEAR_MODE:
                opt->mode = DD_MODE_CLEAR;
                opt->clear_value = static_cast<int32_t>(str_ato32x(value));
                break;
            case KW_HASH_MODE: {
                const int32_t mode = file_hash_mode_parse(value);
                if (mode < 0) return -1;
                opt->mode = DD_MODE_HASH;
                opt->hash_mode = static_cast<uint32_t>(mode);
                opt->bs_count = 32;
                break;
            }
            case KW_BCOUNT_MODE:
                opt->mode = DD_MODE_BCOUNT;
                opt->bs_count = 32;
                break;
            case KW_DIFF_MODE:
                opt->hash_mode = 0;
                if (strcmp(value, "byte") == 0) {
                    opt->mode = DD_MODE_DIFF;
                    opt->diff_unit = 2;
                } else if (strcmp(value, "bs") == 0) {
                    opt->mode = DD_MODE_DIFF;
                    opt->diff_unit = 4;
                } else if (strcmp(value, "bin") == 0) {
                    opt->mode = DD_MODE_DIFF_BIN;
                    opt->diff_unit = 2;
                } else {
                    return -1;
                }
                opt->diff_max_count = 8;
                opt->bs_count = 1024;
                opt->mbs = 0x10000;
                break;
            case KW_DIFF_MAX_COUNT: {
                const int32_t n = str_atoi(value);
                opt->diff_max_count = n < 0 ? 0 : n;
                break;
            }
            case KW_SYNC_MODE:
                opt->mode = DD_MODE_SYNC;
                opt->bs_count = 1024;
                opt->mbs = 0x10000;
                break;
            default: return -1;
        }
        *eq = '=';
    }
    return 0;
}

namespace {

// The run the signals act on, and the handlers that are looking at it right now.
std::atomic<dd_ctx *> g_signal_ctx{nullptr};
std::atomic<int32_t> g_signal_busy{0};

}  // namespace

int dd_signal_callback(int signo) {
    // Inside the signal handler: atomic stores only; the worker prints and stops.
    g_signal_busy.fetch_add(1);
    dd_ctx *ctx = g_signal_ctx.load();
    int handled = -1;
    if (signo == SIGUSR1) {
        dd_request_report(ctx);
        handled = 0;
    } else if (os_signo_is_exit(signo) && ctx != nullptr) {
        dd_stop(ctx);
        handled = 0;
    }
    g_signal_busy.fetch_sub(1);
    return handled;
}

void dd_signal_ctx(dd_ctx *ctx) {
    g_signal_ctx.store(ctx);
    // A context about to be freed: no handler may still hold it.
    if (ctx == nullptr) {
        while (g_signal_busy.load() != 0) os_yield();
    }
}
