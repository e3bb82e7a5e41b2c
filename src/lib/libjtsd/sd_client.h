// Connections to the remote file server: library start-up and teardown, connect with login,
// the choice of the compression method, the server's version and platform, the transfer block
// size from measured round trips, reconnect and close; the server-version gates; the handles
// of open remote files and directories that a connection owns.
//
// A connection belongs to one thread at a time and takes no lock. Passwords, password forms,
// challenges and login keys never reach a log line; the connection's copies are overwritten
// with zeros before their memory is freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libjtcli/client.h"
#include "libjtsd/sd_comm.h"
#include "libjtsd/sd_request.h"

struct user_stop_hook;

inline constexpr uint16_t JTSD_DEF_PORT = 6686;
inline constexpr uint16_t JTSDS_DEF_PORT = 6688;  // "jtps"

// Query keys of a connect URL (seconds) and their defaults; each must lie in 1..600.
inline constexpr int32_t JTSD_DEF_CONNECT_TIMEOUT = 6;
inline constexpr int32_t JTSD_DEF_READ_TIMEOUT = JT_DEF_READ_TIMEOUT;
inline constexpr int32_t JTSD_DEF_WRITE_TIMEOUT = 8;
inline constexpr int32_t JTSD_MAX_TIMEOUT = 600;
inline constexpr char JTSD_DEF_PACK[] = "lz4";

// The client configuration's "conf" key that holds the fixed word of the challenge login's
// key; missing or empty: LIBPWD_KEY_WORD_DEFAULT. Client and server must use the same word.
inline constexpr char JTSD_CONF_KEY_WORD[] = "key_word";

// File control codes of the connection itself (request 20 with descriptor 0).
enum : int32_t {
    JTSD_IOCTL_SET_PACK = 10001,  // the method name, with its NUL
    JTSD_IOCTL_PROBE = 10002,     // round-trip probe, no data
};

// Transfer block sizes chosen from the mean round trip.
inline constexpr int32_t JTSD_BLOCK_SIZE_LAN = 0x200000;  // below 2 ms
inline constexpr int32_t JTSD_BLOCK_SIZE_WAN = 0x10000;
inline constexpr int32_t JTSD_BLOCK_SIZE_SLOW = 0x4000;  // above 100 ms

// ---- Server versions ----------------------------------------------------------------------

// The server versions that features came with.
enum jtsd_ver_gate : int {
    JTSD_VER_152,  // fill writes (request 50)
    JTSD_VER_153,  // extended stat, listing and set-times requests
    JTSD_VER_159,  // remote hashing
    JTSD_VER_161,  // the server's settings say whether it refuses read-only opens
    JTSD_VER_162,  // remote byte counts, fill writes by control code
    JTSD_VER_163,  // digests beyond the first ten, the server's digest list
    JTSD_VER_164,  // positional reads and writes (requests 29, 30)
    JTSD_VER_167,  // open flag 0x10000, shadow-copy mounts
    JTSD_VER_168,  // per-block digest records
    JTSD_VER_178,  // removing files and directories by control code
    JTSD_VER_182,  // the server's log path, open flag 0x100000
    JTSD_VER_185,  // listings with flags (request 45), remote directory walks
    JTSD_VER_GATE_COUNT,
};
// "1.5.2" ... "1.8.5", indexed by the gate.
extern const char *const jtsd_ver_gate_text[JTSD_VER_GATE_COUNT];
// 1 when the server's version text (conn->srv_ver) is at least the gate's version, else 0. A
// version text that is missing or not made of 1 to 4 dot-separated numbers counts as older
// than every gate.
int jtsd_cli_srv_ge(const jtsd_cli_ctx *conn, jtsd_ver_gate gate);

// The error of an operation that needs a newer server: -12 with this message.
inline constexpr char JTSD_UPGRADE_MSG[] =
    "not supported, please upgrade jtsd to the latest version";

// ---- Handles a connection owns ------------------------------------------------------------

// An open remote file (handle kind 1); in its connection's file list from open to close.
struct jtsd_cli_file {
    int32_t kind;  // JTSD_HANDLE_FILE
    jtsd_cli_ctx *conn;
    char *path;  // own copy
    uint64_t flags;
    int64_t fd;      // the server's descriptor
    int64_t offset;  // kept by the client for positional requests
    uint8_t push_read_timeout;
    uint8_t push_write_timeout;
};
// Frees the path copy and the handle (null accepted). Does not touch the file list.
void jtsd_cli_file_free(jtsd_cli_file *file);

// One entry of a remote listing.
struct jtsd_dirent {
    jtsd_stat st;
    int64_t reserved;  // not filled
    char name2[4096];  // the second text of the line
    char name[512];    // the first text of the line
};

// An open remote listing (handle kind 2); in its connection's directory list until closed.
struct cli_dir_ctx {
    int32_t kind;  // JTSD_HANDLE_DIR
    jtsd_cli_ctx *conn;
    int64_t fd;
    char *buf;    // listing buffer of block-size bytes, made at the first read
    int64_t pos;  // parse position in buf; -1: fetch the next block
    int32_t len;  // length of the last block
    jtsd_dirent ent;
    int64_t count;  // entries handed out
};
static_assert(sizeof(cli_dir_ctx) == 4800);
// Frees the listing buffer and the handle; a null handle is a fatal stop ("dctx!=NULL").
void cli_free_dir_ctx(cli_dir_ctx *dir);

// ---- Library ------------------------------------------------------------------------------

// One-time start-up (later calls do nothing more): the compression registry's hook. 0.
int jtsd_cli_init();
// When jtsd_cli_init ran: forgets it and tears the network library down (libnet_exit).
void jtsd_cli_lib_exit();

// ---- Connect and close --------------------------------------------------------------------

// Connects to "jtp://[user[:password]@]host[:port]/path?query" (or "jtps://" over TLS; ports
// 6686 and 6688 by default) and logs in. Query keys: "connect_timeout", "read_timeout",
// "write_timeout" (seconds, 1..600, defaults 6, 15, 8; a value out of range takes the default
// with a warning) and "pack" (the compression method of data, default "lz4"). errp must be
// given (a null errp is a fatal stop); the connection keeps it and fills it with the reason of
// every later failure. The connection, or null with the reason in errp (-2 a URL that does not
// parse or names no method, -8 no memory, the channel's error, or a request status turned into
// an error record) and nothing left allocated. stop: the caller's stop hook, polled while
// waiting; may be null.
jtsd_cli_ctx *jtsd_cli_connect(const char *url, user_stop_hook *stop, pl_error *errp);
jtsd_cli_ctx *jtsd_cli_connect_nohook(const char *url, pl_error *errp);
// Without the login (for servers that need none).
jtsd_cli_ctx *jtsd_cli_connect_nologin(const char *url, pl_error *errp);
// login non-zero logs in. Uses a parse buffer of 8192 bytes of its own.
jtsd_cli_ctx *jtsd_cli_connect3(const char *url, user_stop_hook *stop, int login, pl_error *errp);
// The connect itself; buf (8192 bytes) receives the parsed URL's texts and is wiped before
// the call returns.
jtsd_cli_ctx *jtsd_cli_connect3_imp(const char *url, user_stop_hook *stop, int login, char *buf,
                                    pl_error *errp);

// The login on an open channel: a probe as user ":" with an empty password; a server that
// admits it needs no login (0). A server that refuses it with errno 1 gets the password login
// when its protocol byte is 1 (a warning suggests "jtps" when the channel is not under TLS),
// else the challenge login. A request status.
int cli_init(jtsd_cli_ctx *conn, const char *user, const char *passwd);

// Closes the connection's files (request 11) and listings (request 43), sends the connection
// close (request 2) when its channel is open, and frees the connection with everything it
// holds. The send status of request 2 (0 when nothing was sent). Null is accepted.
int jtsd_cli_exit(jtsd_cli_ctx *conn);
// The same without sending anything.
int jtsd_cli_exit_nosend(jtsd_cli_ctx *conn);
int jtsd_cli_exit_imp(jtsd_cli_ctx *conn, int send);
// Closes the channel and frees the connection's buffers, copies and record; the file and
// directory lists must be empty or already freed (jtsd_cli_exit_imp does that).
void jtsd_cli_free(jtsd_cli_ctx *conn);

// Reopens the channel on the stored URL and logs in again with the stored user and password;
// method, server information and block size stay. 0, or -1 with the reason in the error
// record.
int jtsd_cli_reconnect(jtsd_cli_ctx *conn);

// ---- Server -------------------------------------------------------------------------------

// Request 4: the server's information text into buf (size bytes, cut to fit), status
// recorded. 0 or -1.
int jtsd_cli_info(jtsd_cli_ctx *conn, char *buf, size_t size);
// The server's log file path (servers from 1.8.2), or null with -12 and JTSD_UPGRADE_MSG in
// the error record.
const char *jtsd_cli_log_path(jtsd_cli_ctx *conn);
// One round-trip probe (control 10002), status recorded; a server error whose text holds
// "unsupported" counts as success. 0 or -1.
int jtsd_cli_rtt_probe(jtsd_cli_ctx *conn);
