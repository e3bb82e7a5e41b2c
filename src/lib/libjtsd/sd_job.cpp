// Remote jobs: digests, byte counts, fills and chained I/O run by the server on an open file.
#include "libjtsd/sd_job.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libjtsd/cli_req.h"
#include "libjtsd/sd_ctl.h"
#include "libjtsd/sd_request.h"
#include "libpal/tframe/file_hash.h"

namespace {

// The server keeps a job's start text in a buffer of this size.
constexpr size_t k_start_text = 4096;
// This is enough for an int64_t offset, a tab and a 32-bit length (at most 31 characters), so
// range texts are never cut.
constexpr size_t k_range_text = 256;
// The longest final value of a hash_mode bit (sha512's).
constexpr size_t k_max_digest = 64;

// Records the error and returns -1. invalid is for the caller's arguments, and bad_reply for a
// reply that does not have the expected form.
int invalid(jtsd_cli_ctx *conn, const char *text) {
    ERRP_SET(conn->errp, VERR_INVALID_PARAMETER, "%s", text);
    return -1;
}

int bad_reply(jtsd_cli_ctx *conn, const char *text) {
    ERRP_SET(conn->errp, VERR_NET_PROTOCOL_ERROR, "%s", text);
    return -1;
}

// Lengths and block sizes travel as "%u".
bool fits_u32(jtsd_cli_ctx *conn, uint64_t value) {
    // This check comes before the cast to unsigned in each formatter, so a value such as 2^32 is
    // refused instead of going out as 0.
    if (value <= UINT32_MAX) return true;
    invalid(conn, "length or block size above 32 bits");
    return false;
}

unsigned long hex_fd(const jtsd_cli_file *file) {
    // The descriptor is converted for the "%lx" field that opens each job start text; for example,
    // descriptor 26 goes out as 1a.
    return static_cast<unsigned long>(file->fd);
}

// A job start: the text must reach the server whole, or the job would start from nothing.
int start_job(jtsd_cli_file *file, int32_t code, const char *text, int n, const char *too_long) {
    // A result of k_start_text or more means snprintf cut the text, and a cut start is refused. No
    // reply is wanted, so out and olen are null.
    if (n < 0 || static_cast<size_t>(n) >= k_start_text) return invalid(file->conn, too_long);
    return jtsd_cli_ioctl2(file, code, text, -1, nullptr, 0, nullptr);
}

// A control code whose answer is a text: into buf, ending with its NUL. 0 or -1.
int text_request(jtsd_cli_file *file, int32_t code, const char *arg, char *buf, int32_t capacity) {
    return jtsd_cli_ioctl2_text(file, code, arg, buf, capacity) < 0 ? -1 : 0;
}

// An offset and a length as a batch's text.
int range_request(jtsd_cli_file *file, int32_t code, int64_t offset, uint64_t length, char *buf,
                  int32_t capacity) {
    if (!fits_u32(file->conn, length)) return -1;
    char text[k_range_text];
    // Example: offset 4096 and length 65536 give the text "4096\t65536".
    snprintf(text, sizeof(text), "%" PRId64 "\t%u", offset, static_cast<unsigned>(length));
    return text_request(file, code, text, buf, capacity);
}

int64_t list_request(jtsd_cli_file *file, int32_t code, const void *list, int64_t list_len,
                     void *buf, int64_t capacity) {
    // Both sizes go into int32_t request fields, so negative values or values above INT32_MAX are
    // refused before any request.
    if (list_len < 0 || list_len > INT32_MAX || capacity < 0 || capacity > INT32_MAX) {
        return invalid(file->conn, "list or reply above one request");
    }
    int32_t n = 0;
    if (jtsd_cli_ioctl2(file, code, list, static_cast<int32_t>(list_len), buf,
                        static_cast<int32_t>(capacity), &n) != 0) {
        return -1;
    }
    return n;
}

}  // namespace

int jtsd_cli_hash_init(jtsd_cli_file *file, uint32_t mode, uint64_t block_size, uint8_t pool,
                       const char *state) {
    if (file == nullptr) return -1;
    jtsd_cli_ctx *conn = file->conn;
    // Servers older than JTSD_VER_159 have no hash jobs. Before JTSD_VER_163 only mode bits inside
    // 0x3ff are accepted, so mode 0x400 needs the newer server.
    if (!jtsd_cli_srv_ge(conn, JTSD_VER_159) ||
        (!jtsd_cli_srv_ge(conn, JTSD_VER_163) && (mode & ~uint32_t{0x3ff}) != 0)) {
        return cli_need_upgrade(conn);
    }
    if (!fits_u32(conn, block_size)) return -1;
    char text[k_start_text];
    // The fields are the descriptor in hex, the mode, the block size and the pool, then the
    // caller's state text, which is empty when null.
    const int n = snprintf(text, sizeof(text), "%lx\t%u\t%u\t%u\t%s", hex_fd(file), mode,
                           static_cast<unsigned>(block_size), static_cast<unsigned>(pool),
                           state != nullptr ? state : "");
    return start_job(file, JTSD_IOCTL2_HASH_INIT, text, n, "hash state too long for the server");
}

int jtsd_cli_hash_cal(jtsd_cli_file *file, int64_t offset, uint64_t length, char *buf,
                      int32_t capacity) {
    if (file == nullptr) return -1;
    return range_request(file, JTSD_IOCTL2_HASH_CAL, offset, length, buf, capacity);
}

int jtsd_cli_hash_get(jtsd_cli_file *file, uint32_t bit, void *buf, int32_t capacity) {
    if (file == nullptr) return -1;
    const size_t want = file_hash_digest_size(bit);
    // file_hash_digest_size returns 0 when bit names no single digest, and that is refused before
    // any request.
    if (want == 0) return invalid(file->conn, "not one digest of hash_mode");
    if (buf == nullptr || capacity < 0 || static_cast<size_t>(capacity) < want)
        return invalid(file->conn, "digest buffer too small");
    char text[k_range_text];
    snprintf(text, sizeof(text), "%u", bit);
    // Room for one byte more than any digest: a reply that is too long shows as such.
    unsigned char reply[k_max_digest + 1];
    int32_t n = 0;
    if (jtsd_cli_ioctl2(file, JTSD_IOCTL2_HASH_GET, text, -1, reply, sizeof(reply), &n) != 0)
        return -1;
    // For sha512 want is 64, so a reply of 32 bytes is refused. A reply of k_max_digest + 1 bytes
    // shows the server had more, hence "or more" in the message.
    if (n < 0 || static_cast<size_t>(n) != want) {
        ERRP_SET(file->conn->errp, VERR_NET_PROTOCOL_ERROR,
                 "the server's digest has %d%s bytes, not %zu", n,
                 static_cast<size_t>(n) > k_max_digest ? " or more" : "", want);
        return -1;
    }
    memcpy(buf, reply, want);
    return 0;
}

int jtsd_cli_hash_get2(jtsd_cli_file *file, char *buf, int32_t capacity) {
    if (file == nullptr) return -1;
    if (!jtsd_cli_srv_ge(file->conn, JTSD_VER_168)) return cli_need_upgrade(file->conn);
    // A null buffer stops after the version check: the 0 only confirms that the server is new
    // enough, and nothing is sent.
    if (buf == nullptr) return 0;
    return text_request(file, JTSD_IOCTL2_HASH_GET2, nullptr, buf, capacity);
}

int jtsd_cli_hash_algs(jtsd_cli_file *file, uint64_t *mask) {
    if (file == nullptr || mask == nullptr) return -1;
    // Servers before JTSD_VER_163 cannot be asked, so the fixed mask JTSD_HASH_ALGS_OLD is
    // reported.
    if (!jtsd_cli_srv_ge(file->conn, JTSD_VER_163)) {
        *mask = JTSD_HASH_ALGS_OLD;
        return 0;
    }
    char text[256];
    if (text_request(file, JTSD_IOCTL2_HASH_ALGS, nullptr, text, sizeof(text)) != 0) return -1;
    uint64_t v = 0;
    // The reply is a hex mask; a text that does not parse leaves *mask unchanged.
    if (!cli_parse_number(text, 16, &v)) return bad_reply(file->conn, "digest list is no number");
    *mask = v;
    return 0;
}

int jtsd_cli_bcount_init(jtsd_cli_file *file, int32_t mode, uint64_t block_size, uint8_t pool,
                         const char *state) {
    if (file == nullptr) return -1;
    jtsd_cli_ctx *conn = file->conn;
    if (!jtsd_cli_srv_ge(conn, JTSD_VER_162)) return cli_need_upgrade(conn);
    if (!fits_u32(conn, block_size)) return -1;
    char text[k_start_text];
    // The layout is the same as the hash start, but mode and pool go out signed.
    const int n = snprintf(text, sizeof(text), "%lx\t%d\t%u\t%d\t%s", hex_fd(file), mode,
                           static_cast<unsigned>(block_size), static_cast<int>(pool),
                           state != nullptr ? state : "");
    return start_job(file, JTSD_IOCTL2_BCOUNT_INIT, text, n,
                     "byte count state too long for the server");
}

int jtsd_cli_bcount_cal(jtsd_cli_file *file, int64_t offset, uint64_t length, char *buf,
                        int32_t capacity) {
    if (file == nullptr) return -1;
    return range_request(file, JTSD_IOCTL2_BCOUNT_CAL, offset, length, buf, capacity);
}

int jtsd_cli_pwritex_init(jtsd_cli_file *file, int32_t value, uint64_t block_size) {
    if (file == nullptr) return -1;
    // Older servers take the value with every fill request.
    if (!jtsd_cli_srv_ge(file->conn, JTSD_VER_162)) return 0;
    if (!fits_u32(file->conn, block_size)) return -1;
    char text[1024];
    // The value is sent as unsigned, so -1 goes out as 4294967295.
    snprintf(text, sizeof(text), "%lx\t%u\t%u", hex_fd(file), static_cast<unsigned>(value),
             static_cast<unsigned>(block_size));
    return jtsd_cli_ioctl2(file, JTSD_IOCTL2_PWRITEX_INIT, text, -1, nullptr, 0, nullptr);
}

int64_t jtsd_cli_pwritex(jtsd_cli_file *file, int32_t value, uint64_t length, int64_t offset) {
    if (file == nullptr) return -1;
    jtsd_cli_ctx *conn = file->conn;
    if (!jtsd_cli_srv_ge(conn, JTSD_VER_152)) return cli_need_upgrade(conn);
    if (!fits_u32(conn, length)) return -1;
    // A fill is a write, so the file's write time-out is pushed first, as jtsd_cli_pwrite does.
    cli_file_push_write_timeout(file);
    if (!jtsd_cli_srv_ge(conn, JTSD_VER_162)) {
        // fits_u32 allows up to UINT32_MAX, but the older request takes an int32_t length, so
        // lengths above INT32_MAX are refused here.
        if (length > INT32_MAX) return invalid(conn, "fill length above one request");
        int32_t n = 0;
        const int st = cli_pwritex(conn, file->fd, value, static_cast<int32_t>(length), offset, &n);
        return cli_record(conn, st) == 0 ? n : -1;
    }
    char text[1024];
    // Newer servers take the offset and length as text and answer with the count written in
    // decimal.
    snprintf(text, sizeof(text), "%" PRId64 "\t%u", offset, static_cast<unsigned>(length));
    char reply[512];
    if (text_request(file, JTSD_IOCTL2_PWRITEX, text, reply, sizeof(reply)) != 0) return -1;
    uint64_t written = 0;
    // A count above the requested length is refused as a protocol error, so the caller never sees
    // more bytes than it asked for.
    if (!cli_parse_number(reply, 10, &written) || written > length) {
        return bad_reply(conn, "fill reply is no count within the length");
    }
    return static_cast<int64_t>(written);
}

int64_t jtsd_cli_cpread(jtsd_cli_file *file, const void *list, int64_t list_len, void *buf,
                        int64_t capacity) {
    if (file == nullptr) return -1;
    // The list and the reply buffer are the caller's and are passed through unchanged; the result
    // is the reply length that jtsd_cli_ioctl2 reports.
    return list_request(file, JTSD_IOCTL2_CPREAD, list, list_len, buf, capacity);
}

int64_t jtsd_cli_cpwrite(jtsd_cli_file *file, const void *list, int64_t list_len, void *buf,
                         int64_t capacity) {
    if (file == nullptr) return -1;
    return list_request(file, JTSD_IOCTL2_CPWRITE, list, list_len, buf, capacity);
}
