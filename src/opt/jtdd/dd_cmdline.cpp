// The jtdd command line: operands, flag lists, usage text and the signal callback.
#include "opt/jtdd/dd_cmdline.h"

#include <algorithm>
#include <bitset>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_crash.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_mask.h"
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
    "jtdd v" JTDD_VERSION " (" JTDD_VERSION_DATE
    ") [little] - "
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
    "\t            FILE?vol_idx=N  partition N of a disk or image, numbered as its table\n"
    "\t            numbers it (MBR: 1-4, logical ones from 5; GPT: its entry)\n"
    "\t            dev://umem_disk?size=N  a disk in memory of N bytes; N of 1-99 is that\n"
    "\t            percent of the available memory\n"
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
    "\tconv=notrunc   Don't truncate output file\n"
    "\tconv=noerror   Stop at the first read error; without it, unreadable sectors are filled\n"
    "\t               (dd's conv=sync,noerror goes on past read errors: here leave out noerror)\n"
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
    "\tretry=NUM   Reopen and try a failed copy NUM times more (0: never), the same as\n"
    "\t            retry_open=NUM; a remote input: also a refused connection; without it a\n"
    "\t            failed copy is tried again for 1 minute, 5 s apart\n"
    "\t            (retry_timeout_minutes=1 retry_delay_seconds=5)\n"
    "\tretry_timeout_minutes=NUM  Retry limit time minutes, 0 no retry\n"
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
    "\tstatus=none    Suppress all but errors and the results on standard output\n"
    "\tstatus=md5     output MD5 value of copy data\n"
    "\tproxy_name=[name] jt_proxy.ini proxy_name\n"
    "\tproxy_url=[http|sock4|sock5] set proxy url\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
    "\t-v             print the version and exit\n"
    "\t--help, -h     print this text and exit\n"
    "\n"
    "\n"
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n"
    "one suffix a number, whole numbers only; BxC multiplies (bs=2x4k is 8192)\n"
    "\n"
    "exit status:\n"
    "\t0  success\n"
    "\t1  a bad operand, a failed set-up, an input that does not exist, an output that cannot\n"
    "\t   be opened, a device that is gone, a read error or another write error than a full\n"
    "\t   output on a plain file, or a copy short of its expected size\n"
    "\t2  the input failed to open for another reason, or a side failed to reopen for a retry\n"
    "\t3  input data unreadable (also a failed hash or count step)\n"
    "\t4  a write failed or wrote less than asked, among them an output that is full (no\n"
    "\t   space left, the file size limit, the end of a disk, partition or memory disk):\n"
    "\t   the run ends there, not tried again\n"
    "\t5  diff_mode: the two sides differ\n"
    "\t6  diff_mode: the two sides differ in length\n"
    "\t7  nothing to copy: skip at or past the end of the input\n"
    "\t8  stopped by SIGINT, SIGQUIT or SIGTERM\n";

constexpr int k_bs_count_max = 4096;
constexpr int k_diff_max_count_max = 8192;

// A size operand is read whole and exactly, as dd reads it, or refused: a text read in part
// ("1M1" as 1M), rounded ("1.5k", a value above 2^53) or with stacked suffixes ("1kb" as
// 1024 x 512) would copy another amount or move the data to another offset than the user
// wrote. Offsets and counts are signed 64-bit numbers in the engine: a larger one is too large,
// never cut to the largest. A critical line ends the program with status 1 before anything
// opens.
uint64_t size_64(const char *key, const char *value) {
    uint64_t n = 0;
    const int r = str_parse_size_exact(value, &n);
    if (r == STR_SIZE_INVALID) PL_LOG(LOG2_CRIT, "dd", "error: %s=%s: invalid number\n", key, value);
    if (r == STR_SIZE_TOO_LARGE || n > static_cast<uint64_t>(INT64_MAX))
        PL_LOG(LOG2_CRIT, "dd", "error: %s=%s: Value too large for defined data type\n", key,
               value);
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

// The integer operands are read whole as well: "retry_open=abc" read as 0, or "bs_count=3x"
// as 3, would run with a setting the user never gave. A text that is no number of the
// operand's base, or one outside its 32-bit field, ends the program with a critical line
// (status 1) before anything opens.
int32_t int_32(const char *key, const char *value, int base = 10) {
    int64_t n = 0;
    if (str_parse_int_exact(value, base, &n) != 0) {
        PL_LOG(LOG2_CRIT, "dd", "error: %s=%s is not a %snumber\n", key, value,
               base == 16 ? "hexadecimal " : "");
    }
    if (n < INT32_MIN || n > INT32_MAX) {
        PL_LOG(LOG2_CRIT, "dd", "error: %s=%s out of range [%d-%d]\n", key, value, INT32_MIN,
               INT32_MAX);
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

// diff_mode's values: the mode and the unit differences are recorded in.
struct diff_value {
    std::string_view value;
    int32_t mode;
    int32_t diff_unit;
};
constexpr diff_value k_diff_values[] = {
    {"byte", DD_MODE_DIFF, 2},
    {"bs", DD_MODE_DIFF, 4},
    {"bin", DD_MODE_DIFF_BIN, 2},
};

void tell_refused(const char *what, std::string_view text);

// The digests of hash_mode (of the comparison, beside diff_mode or sync_mode). A name that is
// no digest is refused, and said: dropped, "md5,sha265" would run as md5 alone and the missing
// digest would not be seen until it is needed.
int hash_mode_operand(dd_options *opt, const char *, const char *value) {
    std::string_view rest(value);
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string name(rest.substr(0, comma));
        if (file_hash_mode_parse(name.c_str()) < 0) {
            tell_refused("error: invalid arg [%s] in [hash_mode]\n", name);
            return -1;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    opt->hash_mode = static_cast<uint32_t>(file_hash_mode_parse(value));
    return 0;
}

// diff_mode's value: the way it compares (its mode) and its unit.
int diff_mode_operand(dd_options *opt, const char *, const char *value) {
    for (const diff_value &d : k_diff_values) {
        if (d.value == value) {
            opt->mode = d.mode;
            opt->diff_unit = d.diff_unit;
            return 0;
        }
    }
    return -1;
}

// bcount_mode and sync_mode take any value: the mode is all they say.
int mode_word_operand(dd_options *, const char *, const char *) {
    return 0;
}

// The mode operands: the mode each chooses and the defaults that come with it. The defaults are
// set before any operand is read, so that an operand the user wrote (mbs=, bs_count=,
// diff_max_count=) holds wherever it stands; hash_mode beside diff_mode or sync_mode names the
// digests they compare by. bs_count 0: the engine's own.
struct mode_preset {
    const char *keyword;
    int32_t mode;
    int32_t bs_count;
    std::optional<int32_t> mbs;
    std::optional<int32_t> diff_max_count;
};
constexpr mode_preset k_mode_presets[] = {
    {"hash_mode", DD_MODE_HASH, 32, {}, {}},
    {"bcount_mode", DD_MODE_BCOUNT, 32, {}, {}},
    {"diff_mode", DD_MODE_DIFF, 1024, 0x10000, 8},
    {"sync_mode", DD_MODE_SYNC, 1024, 0x10000, {}},
    {"clear_mode", DD_MODE_CLEAR, 0, {}, {}},
};

const mode_preset *find_preset(std::string_view keyword) {
    for (const mode_preset &p : k_mode_presets)
        if (keyword == p.keyword) return &p;
    return nullptr;
}

// An unknown level is a bad operand (status 1), as any other.
int level_operand(dd_options *, const char *key, const char *value) {
    bool known = false;
    for (int level = static_cast<int>(LOG2_CRIT); level <= static_cast<int>(LOG2_VERB); ++level)
        known = known || strcmp(log_level_2_str(level), value) == 0;
    if (!known)
        PL_LOG(LOG2_CRIT, "dd", "error: %s=%s is not a level (%s)\n", key, value,
               log_level_names_str());
    log2_set_level_str(nullptr, value);
    if (strcmp(value, "dbg") == 0 || strcmp(value, "verb") == 0) {
        char words[] = "time|tid|func";
        log2_ioctl(nullptr, LOG2_IOC_FLAGS_STR, words, sizeof(words));
    }
    return 0;
}

// "W-R" or "W_R" in minutes, kept in milliseconds (in 64 bits: a long period must not wrap).
int cool_down_operand(dd_options *opt, const char *key, const char *value) {
    const std::string_view text(value);
    const size_t sep = text.find_first_of("-_");
    if (sep == std::string_view::npos) return -1;
    const std::string work(text.substr(0, sep));
    int64_t work_min = 0, rest_min = 0;
    if (str_parse_int_exact(work.c_str(), 10, &work_min) != 0 ||
        str_parse_int_exact(value + sep + 1, 10, &rest_min) != 0 || work_min < 0 || rest_min < 0 ||
        work_min > INT32_MAX || rest_min > INT32_MAX) {
        PL_LOG(LOG2_CRIT, "dd", "error: %s=%s is not W-R in whole minutes\n", key, value);
    }
    opt->cool_down_work_ms = work_min * 60000;
    opt->cool_down_rest_ms = rest_min * 60000;
    return 0;
}

// An operand's action on the options: key is the table's keyword (for messages), value the
// text after the first '=' of the argument. 0, or -1 when the usage text is due.
using operand_fn = int (*)(dd_options *opt, const char *key, const char *value);

// retry_open=NUM, also written retry=NUM as the usage line shows it: retries by reopening.
int retry_open_operand(dd_options *opt, const char *key, const char *value) {
    opt->retry_open = int_32(key, value);
    opt->retry_kind = DD_RETRY_BY_OPEN;
    return 0;
}

// The actions most operands share: one field set from the value.
template <auto Field>
int size_32_field(dd_options *opt, const char *key, const char *value) {
    opt->*Field = size_32(key, value);
    return 0;
}

template <auto Field>
int size_64_field(dd_options *opt, const char *key, const char *value) {
    opt->*Field = size_64(key, value);
    return 0;
}

template <auto Field>
int int_field(dd_options *opt, const char *key, const char *value) {
    opt->*Field = int_32(key, value);
    return 0;
}

// An integer of the range the usage text gives: a value outside it is refused, not moved into
// it (bs_count=0 read as 1 would hash in other steps than asked, diff_max_count=-5 as 0 would
// list no difference).
template <auto Field, int32_t Min, int32_t Max>
int int_in_range(dd_options *opt, const char *key, const char *value) {
    const int32_t n = int_32(key, value);
    if (n < Min || n > Max)
        PL_LOG(LOG2_CRIT, "dd", "error: %s=%s out of range [%d-%d]\n", key, value, Min, Max);
    opt->*Field = n;
    return 0;
}

template <auto Field>
int text_field(dd_options *opt, const char *, const char *value) {
    opt->*Field = dup_value(opt->*Field, value);
    return 0;
}

template <auto Field>
int switch_field(dd_options *opt, const char *, const char *value) {
    return switch_value(value, &(opt->*Field)) ? 0 : -1;
}

struct operand {
    const char *keyword;
    operand_fn apply;
};

// The operands; a later one overrides an earlier one field by field.
constexpr operand k_operands[] = {
    {"bs",
     [](dd_options *o, const char *k, const char *v) {
         o->ibs = o->obs = size_32(k, v);
         return 0;
     }},
    {"mbs", size_32_field<&dd_options::mbs>},
    {"count",
     [](dd_options *o, const char *k, const char *v) {
         o->count = size_64(k, v);
         o->flags |= DD_F_COUNT;
         return 0;
     }},
    {"seek", size_64_field<&dd_options::seek>},
    {"skip", size_64_field<&dd_options::skip>},
    // Its unit (bytes, or blocks under conv=off_blocks) is settled once every operand is read.
    {"offset",
     [](dd_options *o, const char *k, const char *v) {
         o->seek = o->skip = size_64(k, v);
         return 0;
     }},
    {"if", text_field<&dd_options::if_>},
    {"of", text_field<&dd_options::of>},
    {"status",
     [](dd_options *o, const char *k, const char *v) {
         o->flags |= parse_comma_flags(v, k_dd_status_words, k) << 24;
         return 0;
     }},
    {"proxy", text_field<&dd_options::proxy>},
    {"proxy_url", text_field<&dd_options::proxy_url>},
    {"ibs", size_32_field<&dd_options::ibs>},
    {"obs", size_32_field<&dd_options::obs>},
    {"conv",
     [](dd_options *o, const char *k, const char *v) {
         o->flags |= parse_comma_flags(v, k_dd_conv_words, k);
         return 0;
     }},
    {"iflag",
     [](dd_options *o, const char *k, const char *v) {
         add_open_flags(o, parse_comma_flags(v, k_dd_iflag_words, k), 16, DD_IFLAG_IMAGE);
         return 0;
     }},
    {"oflag",
     [](dd_options *o, const char *k, const char *v) {
         add_open_flags(o, parse_comma_flags(v, k_dd_oflag_words, k), 20, DD_OFLAG_IMAGE);
         return 0;
     }},
    {"level", level_operand},
    {"retry_open", retry_open_operand},
    {"retry", retry_open_operand},
    {"bad_fill_str",
     [](dd_options *o, const char *, const char *v) {
         str_safecopy_trunc(o->bad_fill_str, sizeof(o->bad_fill_str), v);
         return 0;
     }},
    {"bad_skip_sectors", int_field<&dd_options::bad_skip_sectors>},
    {"bad_retry_count", int_field<&dd_options::bad_retry_count>},
    {"retry_timeout_minutes",
     [](dd_options *o, const char *k, const char *v) {
         o->retry_timeout_minutes = int_32(k, v);
         o->retry_kind = DD_RETRY_BY_TIME;
         return 0;
     }},
    {"retry_delay_seconds", int_field<&dd_options::retry_delay_seconds>},
    {"disable_os_hibernate", switch_field<&dd_options::disable_os_hibernate>},
    {"disable_pack_transport", switch_field<&dd_options::disable_pack_transport>},
    {"disable_pack_ahead", switch_field<&dd_options::disable_pack_ahead>},
    {"cool_down", cool_down_operand},
    {"bs_count", int_in_range<&dd_options::bs_count, 1, k_bs_count_max>},
    {"clear_mode",
     [](dd_options *o, const char *k, const char *v) {
         o->clear_value = int_32(k, v, 16);
         // 00 to FF a byte, 100 random bytes: anything else names no fill.
         if (o->clear_value < 0 || o->clear_value > 0x100)
             PL_LOG(LOG2_CRIT, "dd", "error: %s=%s out of range [0-100]\n", k, v);
         return 0;
     }},
    {"hash_mode", hash_mode_operand},
    {"bcount_mode", mode_word_operand},
    {"diff_mode", diff_mode_operand},
    {"diff_max_count", int_in_range<&dd_options::diff_max_count, 1, k_diff_max_count_max>},
    {"sync_mode", mode_word_operand},
};
static_assert(std::size(k_operands) == 35);

const operand *find_operand(std::string_view keyword) {
    for (const operand &op : k_operands) {
        if (op.keyword == keyword) return &op;
    }
    return nullptr;
}

// The line that says why the usage text follows: what (a format with one "%s") filled with
// text, its secrets masked and its control bytes escaped, as the log shows an operand.
void tell_refused(const char *what, std::string_view text) {
    const std::string raw(text);
    char masked[8192];
    if (str_mask_secrets(raw.c_str(), masked, sizeof(masked)) < 0) masked[0] = '\0';
    const size_t len = strlen(masked);
    std::string shown(4 * len + 1, '\0');
    shown.resize(str_escape_ctrl(masked, len, shown.data(), shown.size()));
    fprintf(stderr, what, shown.c_str());
}

}  // namespace

uint32_t parse_comma_flags(const char *text, const char *words, const char *keyword) {
    uint32_t bits = 0;
    std::string_view rest(text);
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        uint32_t index = 0;
        bool found = false;
        for (const char *w = words; *w != '\0'; w += strlen(w) + 1, ++index) {
            if (item == w) {
                found = true;
                break;
            }
        }
        if (!found) {
            PL_LOG(LOG2_CRIT, "dd", "error: invalid arg [%.*s] in [%s]\n",
                   static_cast<int>(item.size()), item.data(), keyword);
        } else if (index < 32) {
            bits |= uint32_t{1} << index;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return bits;
}

bool dd_print_usage(FILE *out) {
    return fprintf(out, k_usage, k_bs_count_max, k_diff_max_count_max) >= 0 && fflush(out) == 0;
}

void dd_usage() {
    dd_print_usage(stderr);
    exit(1);
}

namespace {

// The operand an argument names (null: none, or no '=' in it); *eq gets the place of its '='.
const operand *operand_of(std::string_view arg, size_t *eq) {
    *eq = arg.find('=');
    return *eq == std::string_view::npos ? nullptr : find_operand(arg.substr(0, *eq));
}

// The mode the operands ask for, with its defaults, set before any operand is read: what the
// user wrote then holds whatever its place. hash_mode beside diff_mode or sync_mode names the
// digests they compare by; any other two modes are refused, as no order can tell which one
// is meant.
void apply_mode_defaults(int argc, const char *const *argv, dd_options *opt) {
    const mode_preset *chosen = nullptr;
    const mode_preset *hash = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        const size_t eq = arg.find('=');
        const mode_preset *p = eq == std::string_view::npos ? nullptr : find_preset(arg.substr(0, eq));
        if (p == nullptr) continue;
        if (p->mode == DD_MODE_HASH) {
            hash = p;
            continue;
        }
        if (chosen != nullptr && chosen != p)
            PL_LOG(LOG2_CRIT, "dd", "error: %s= and %s= ask for two modes: give one\n",
                   chosen->keyword, p->keyword);
        chosen = p;
    }
    if (hash != nullptr && chosen != nullptr && chosen->mode != DD_MODE_DIFF &&
        chosen->mode != DD_MODE_SYNC)
        PL_LOG(LOG2_CRIT, "dd", "error: %s= and %s= ask for two modes: give one\n",
               hash->keyword, chosen->keyword);
    if (chosen == nullptr) chosen = hash;
    if (chosen == nullptr) return;
    opt->mode = chosen->mode;
    opt->bs_count = chosen->bs_count;
    if (chosen->mbs) opt->mbs = *chosen->mbs;
    if (chosen->diff_max_count) opt->diff_max_count = *chosen->diff_max_count;
}

// Which operands of k_operands were written.
using given_set = std::bitset<std::size(k_operands)>;

bool was_given(const given_set &given, std::string_view keyword) {
    return given.test(static_cast<size_t>(find_operand(keyword) - k_operands));
}

// What depends on several operands, once every one is read.
void settle_operands(dd_options *opt, const given_set &given) {
    // Each unit flag changes only the operand it names: iflag=skip_bytes skip=, oflag=seek_bytes
    // seek=, conv=off_blocks offset=. offset= sets both offsets, so skip= or seek= beside it
    // would say twice where a side starts.
    if (was_given(given, "offset")) {
        for (const char *other : {"skip", "seek"}) {
            if (was_given(given, other))
                PL_LOG(LOG2_CRIT, "dd",
                       "error: offset= and %s= both say where the copy starts: give one\n",
                       other);
        }
        if (opt->flags & DD_CONV_OFF_BLOCKS)
            opt->flags &= ~(DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES);
        else
            opt->flags |= DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES;
    }
    // A mode's default batch fits the 32-bit step of the block size given: hash_mode with bs=64M
    // takes 31 blocks a step rather than fail. A bs_count the user wrote is kept as written.
    // (diff_mode=bin steps by ibs alone.)
    if (!was_given(given, "bs_count") && opt->bs_count > 1 && opt->mode != DD_MODE_DIFF_BIN) {
        const bool by_mbs = opt->mode == DD_MODE_DIFF || opt->mode == DD_MODE_SYNC;
        const int64_t unit = by_mbs ? opt->mbs : opt->ibs;
        if (unit > 0 && opt->bs_count * unit > INT32_MAX)
            opt->bs_count = static_cast<int32_t>(std::max<int64_t>(INT32_MAX / unit, 1));
    }
}

}  // namespace

bool dd_asks_status_none(int argc, const char *const *argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (!arg.starts_with("status=")) continue;
        arg.remove_prefix(7);
        while (!arg.empty()) {
            const size_t comma = arg.find(',');
            if (arg.substr(0, comma) == "none") return true;
            if (comma == std::string_view::npos) break;
            arg.remove_prefix(comma + 1);
        }
    }
    return false;
}

int dd_parse_operands(int argc, const char *const *argv, dd_options *opt) {
    apply_mode_defaults(argc, argv, opt);
    given_set given;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--") continue;
        size_t eq = 0;
        const operand *op = operand_of(arg, &eq);
        if (op == nullptr) {
            tell_refused("error: unknown operand [%s]\n", arg.substr(0, eq));
            return -1;
        }
        given.set(static_cast<size_t>(op - k_operands));
        // The value runs to the end of the argument, so it is a C string in place.
        if (op->apply(opt, op->keyword, argv[i] + eq + 1) != 0) {
            tell_refused("error: invalid value in [%s]\n", arg);
            return -1;
        }
    }
    settle_operands(opt, given);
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
