// The control codes of the remote client beyond its fixed requests: file control codes (request
// 20, no reply data) and the second family of control codes (request 8, with reply data), each
// sent by a small wrapper that formats its argument text.
//
// The two families are separate number spaces. Every wrapper takes a handle (a connection, an
// open file or an open listing; the code goes with the handle's descriptor, 0 for a
// connection), records the request status in the connection's error record and returns 0 or
// -1, or the reply's length where a reply buffer is given. Texts are sent with their NUL. A
// text that does not fit its buffer fails with -2 and sends nothing (it is never cut); an
// operation that needs a newer server fails with -12 and JTSD_UPGRADE_MSG and sends nothing.
// Reply texts end with a NUL inside the caller's buffer; one that leaves no room for it is a
// data error (-466). What the fields mean is the server's matter: the wrappers named after
// their code only carry them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libjtsd/sd_file.h"

// Second-family codes with a name of their own.
enum : int32_t {
    JTSD_IOCTL2_SRV_CONF = 10,
    JTSD_IOCTL2_SET_USER = 11,
    // Context resume: the data is the context id as "%lu" unless stated.
    JTSD_IOCTL2_CTX_ENABLE = 101,        // data "0"
    JTSD_IOCTL2_GET_CTX_ID = 102,        // answer: the decimal id
    JTSD_IOCTL2_GET_LAST_CMD_IDX = 103,  // answer: the decimal index ("0": this channel's own)
    JTSD_IOCTL2_ATTACH_CTX = 104,        // the last request follows again
    JTSD_IOCTL2_ATTACH_CTX_REPLY = 105,  // no status reply: the last reply comes again
    JTSD_IOCTL2_CTX_RUN_STATUS = 106,    // answer: "1" while the context's worker runs
    JTSD_IOCTL2_CTX_REQ_STOP = 107,
    JTSD_IOCTL2_STAT_ENTRY = 10006,
    JTSD_IOCTL2_SEEKDIR = 10050,
    JTSD_IOCTL2_DISK_TOOL = 10100,
    JTSD_IOCTL2_VSS_MOUNT = 10111,
    JTSD_IOCTL2_RDIR_OPEN = 10120,
};

// Sizes of the texts the wrappers build.
inline constexpr size_t JTSD_CTL_TEXT_SIZE = 4096;
inline constexpr size_t JTSD_CTL_PATH_SIZE = 8192;   // escaped paths, path information
inline constexpr size_t JTSD_CTL_USER_SIZE = 8182;   // the set-user text with its NUL
inline constexpr size_t JTSD_CTL_DISK_SIZE = 32768;  // the disk-health tool's arguments
inline constexpr size_t JTSD_CTL_DEVICE_SIZE = 4096;
inline constexpr size_t JTSD_CTL_RDIR_CTL_SIZE = 64;
// The eleven numbers of second-family code 10001.
inline constexpr int JTSD_CTL_NUMBERS = 11;

// The argument of second-family code 10120: two values and five texts (null counts as "").
struct jtsd_rdir_rec {
    uint32_t x;
    int32_t y;
    const char *text[5];
};

// The argument of second-family code 10130.
struct jtsd_rdir_ctl {
    int32_t a;
    int32_t b;
    int32_t c;  // sent as a signed 8-bit value
    uint32_t d;
    uint32_t e;
    uint32_t f;
    uint32_t g;
};

// ---- Shared forms -------------------------------------------------------------------------

// Request 8 whose answer is a text: arg (null sends no data) goes out, the answer comes into
// buf (capacity bytes) and ends with a NUL there. The reply's length, or -1.
int jtsd_cli_ioctl2_text(void *handle, int32_t code, const char *arg, char *buf, int32_t capacity);

// ---- File control codes (request 20) ------------------------------------------------------

int jtsd_cli_ioctl_10013(void *handle, const char *text);
int jtsd_cli_ioctl_10014(void *handle, const char *text);
int jtsd_cli_ioctl_10015(void *handle, const char *text);
int jtsd_cli_ioctl_10042(void *handle, const char *text);
int jtsd_cli_ioctl_10016(void *handle, const char *a, const char *b, uint32_t n);
int jtsd_cli_ioctl_10018(void *handle, const char *text, uint32_t n);
int jtsd_cli_ioctl_10019(void *handle, const char *text, uint32_t n);
int jtsd_cli_ioctl_10020(void *handle, const char *text, uint32_t n);
int jtsd_cli_ioctl_10022(void *handle, const char *text, uint32_t n);
int jtsd_cli_ioctl_10025(void *handle, const char *text, uint32_t n);
int jtsd_cli_ioctl_10026(void *handle, const char *text, uint32_t n);
int jtsd_cli_ioctl_10101(void *handle, const char *text, uint32_t n);
int jtsd_cli_ioctl_10021(void *handle, const char *text, uint32_t n, uint64_t m);
// 10023 and 10024 send b first, then a.
int jtsd_cli_ioctl_10023(void *handle, const char *a, const char *b);
int jtsd_cli_ioctl_10024(void *handle, const char *a, const char *b);
int jtsd_cli_ioctl_10027(void *handle, const char *text, uint32_t n, uint32_t m);
int jtsd_cli_ioctl_10028(void *handle, const char *text, uint32_t n, uint32_t m);
// The three seconds values (access, write, create), then the three nanosecond values.
int jtsd_cli_ioctl_10029(void *handle, const char *text, const jtsd_file_times *times);
int jtsd_cli_ioctl_10030(void *handle, const char *text, const jtsd_file_times *times);
int jtsd_cli_ioctl_10035(void *handle, const char *text, int64_t n);
int jtsd_cli_ioctl_10102(void *handle, uint32_t n);
int jtsd_cli_ioctl_10104(void *handle, uint32_t n);
int jtsd_cli_ioctl_10103(void *handle, uint32_t n, uint32_t m);
int jtsd_cli_ioctl_10200(void *handle);  // no data
// Codes 10036 and 10037, servers from 1.7.8.
int jtsd_cli_rmdir2(void *handle, const char *path, int32_t n);
int jtsd_cli_remove2(void *handle, const char *path, int32_t n);
// Code 10038: the escaped path and the record's values (jtsd_file_info_fmt).
int jtsd_cli_send_path_info(void *handle, const char *path, const jtsd_file_info_rec *rec);
// Code 10039: the record's values.
int jtsd_cli_send_info(void *handle, const jtsd_file_info_rec *rec);
// Code 10043: closes the file with the record's values (jtsd_cli_close2).
int jtsd_cli_close_info(jtsd_cli_file *file, const jtsd_file_info_rec *rec);
// Code 10040: the escaped path, the escaped record text, then the record's values.
int jtsd_cli_send_named_info(void *handle, const char *path, const jtsd_file_info_rec *rec);
// Code 10041: as 10040 with a double-NUL list of at most list_len bytes in place of the path,
// first made one tab-escaped line. An empty list gives CLI_STATUS_EMPTY_LIST (9), sending
// nothing.
int jtsd_cli_send_named_info_list(void *handle, const char *list, size_t list_len,
                                  const jtsd_file_info_rec *rec);

// ---- Second-family codes (request 8) ------------------------------------------------------

// Codes 101 and 102: switches the server-side context of the connection on and keeps its id;
// from then on a lost reply is recovered by resuming the context (client_recv_response). 0,
// or -1 (an id that is not a decimal number is a data error).
int jtsd_cli_ctx_enable(jtsd_cli_ctx *conn);
// Code 10: the server's settings (key=value lines) into buf. The reply's length, or -1.
int jtsd_cli_srv_conf(void *handle, char *buf, int32_t capacity);
// Code 11: key=value lines (at most JTSD_CTL_USER_SIZE - 1 bytes). When both the "user" and the
// "passwd" values are non-empty, each is replaced by its RC4 encipherment under the
// connection's login key in Base64; that needs the challenge login's key (-2 without one, and
// nothing is sent), and without TLS a warning says that the key crossed the channel in the
// clear. A text whose values grow past its buffer gives -2. 0 or -1.
int jtsd_cli_set_user(void *handle, const char *text);
// *out = 1 when the server refuses read-only opens ("allow_set_readonly" = "0" in its
// settings), else 0; servers before 1.6.1 are not asked. 0 or -1.
int jtsd_cli_set_readonly_denied(void *handle, int *out);
int jtsd_cli_ioctl2_12(void *handle, const char *a, const char *b, char *buf, int32_t capacity);
// Code 10001: the eleven numbers of the answer into out, only when the answer is eleven
// tab-separated decimal numbers (else a data error, out untouched). 0 or -1.
int jtsd_cli_ioctl2_10001(void *handle, const char *text, uint64_t out[JTSD_CTL_NUMBERS]);
int jtsd_cli_ioctl2_10002(void *handle, const char *text, char *buf, int32_t capacity);
int jtsd_cli_ioctl2_10003(void *handle, const char *text, char *buf, int32_t capacity);
int jtsd_cli_ioctl2_10004(void *handle, const char *a, const char *b, char *buf, int32_t capacity);
int jtsd_cli_ioctl2_10005(void *handle, const char *a, const char *b);
// Code 10007 sends the text buf holds, a tab and text, and receives into buf.
int jtsd_cli_ioctl2_10007(void *handle, const char *text, char *buf, int32_t capacity);
int jtsd_cli_ioctl2_10008(void *handle, const char *a, const char *b, char *buf, int32_t capacity);
// Code 10009: the answer is one hexadecimal 32-bit number, stored in *out when out is given
// (else a data error, *out untouched). 0 or -1.
int jtsd_cli_ioctl2_10009(void *handle, uint32_t value, uint32_t *out);
// Code 10006: the status of path as one extended listing line (flags are the server's), parsed
// into out. 0, or -1 (a line that does not parse is a data error, out untouched).
int jtsd_cli_stat_entry(void *handle, const char *path, uint32_t flags, jtsd_dirent *out);
int jtsd_cli_ioctl2_10101(void *handle, const char *text, char *buf, int32_t capacity);
int jtsd_cli_ioctl2_10112(void *handle);
int jtsd_cli_ioctl2_10121(void *handle);
int jtsd_cli_ioctl2_10131(void *handle);
int jtsd_cli_ioctl2_10122(void *handle, const char *text);
int jtsd_cli_ioctl2_10123(void *handle, char *buf, int32_t capacity);
// Code 10130 in a 64-byte text.
int jtsd_cli_ioctl2_10130(void *handle, const jtsd_rdir_ctl *ctl);
// Code 10132 (null text: "").
int jtsd_cli_ioctl2_10132(void *handle, const char *text, char *buf, int32_t capacity);

// Code 10100, the server's disk-health tool; its output into buf. The device text may hold at
// most JTSD_CTL_DEVICE_SIZE - 1 bytes.
int jtsd_cli_disk_scan(void *handle, char *buf, int32_t capacity);
int jtsd_cli_disk_info(void *handle, const char *device, char *buf, int32_t capacity);
int jtsd_cli_disk_selftest(void *handle, const char *kind, const char *device, char *buf,
                           int32_t capacity);
int jtsd_cli_disk_selftest_abort(void *handle, const char *device, char *buf, int32_t capacity);
// Code 10111, servers from 1.6.7.
int jtsd_cli_vss_mount(void *handle, const char *text, char *buf, int32_t capacity);
// Code 10120: the escaped path, x, y and the five escaped texts; servers from 1.8.5.
int jtsd_cli_rdir_open(void *handle, const char *path, const jtsd_rdir_rec *rec);
// Codes 10133 to 10136, 10138, 10140 and 10141: the escaped path and the escaped text joined
// by a tab; the path alone when text is null; a tab and the text when path is null.
int jtsd_cli_rdir_cmd(void *handle, int32_t code, const char *path, const char *text);
int jtsd_cli_ioctl2_10133(void *handle, const char *path, const char *text);
int jtsd_cli_ioctl2_10134(void *handle, const char *path, const char *text);
int jtsd_cli_ioctl2_10135(void *handle, const char *path, const char *text);
int jtsd_cli_ioctl2_10136(void *handle, const char *path, const char *text);
int jtsd_cli_ioctl2_10138(void *handle, const char *path);  // always with an empty text
int jtsd_cli_ioctl2_10140(void *handle, const char *path, const char *text);
int jtsd_cli_ioctl2_10141(void *handle, const char *path, const char *text);
// The server has no such operation: -1 with -37, nothing sent.
int jtsd_cli_ioctl2_10139(void *handle, const char *path, const char *text);
