// Message framing of the remote file server's protocol: the 8-byte head, the connection
// record, sending one request and receiving one reply, the request statuses and how a status
// becomes the connection's error record.
//
// Requests strictly alternate with replies on one connection, which one thread uses at a time
// and which takes no lock. Every reply is outside input: no length, name or type in it moves
// a read or a copy outside the receive buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libjtsd/blobmsg.h"
#include "libnet/libnet.h"
#include "libpack/zcomp.h"
#include "libpal/basic/array_mt.h"
#include "libpal/comm/verrmsg.h"

// The head of every message in both directions.
struct jtsd_msg_head {
    char magic[2];  // "JT"
    uint8_t proto;  // the client sends 1; the server's value arrives in its replies
    uint8_t cmd;    // the request code; not checked in replies
    uint32_t root;  // the root attribute's header word, big-endian: a table, 4 + body length
};
static_assert(sizeof(jtsd_msg_head) == 8);
static_assert(offsetof(jtsd_msg_head, proto) == 2 && offsetof(jtsd_msg_head, cmd) == 3 &&
              offsetof(jtsd_msg_head, root) == 4);

inline constexpr uint8_t JTSD_MAGIC0 = 'J';
inline constexpr uint8_t JTSD_MAGIC1 = 'T';
inline constexpr uint8_t JTSD_CLI_PROTO = 1;

// Request statuses: the result of every request function.
enum : int {
    CLI_STATUS_OK = 0,
    CLI_STATUS_NET_ERROR = 1,       // the channel failed while reading
    CLI_STATUS_NET_DATA_ERROR = 2,  // bad magic, or a reply that does not parse
    CLI_STATUS_TIMEOUT_ERROR = 3,   // nothing within the read time-out; after a failed resume
    CLI_STATUS_SRV_ERROR = 4,       // the server answered with a non-zero errno
    CLI_STATUS_MEMORY_ERROR = 5,
    CLI_STATUS_USER_STOP = 6,
    CLI_STATUS_UNPACK_ERROR = 7,
    CLI_STATUS_DATA_LEN_ERROR = 8,  // the head or the body arrived short
    CLI_STATUS_EMPTY_LIST = 9,      // a named-stream open whose list is empty; nothing sent
    CLI_STATUS_NOT_SUPPORTED = 10,  // the server's version lacks the feature
};

// Handle kinds: the first field of every handle of the remote client.
enum : int32_t {
    JTSD_HANDLE_CONN = 0,
    JTSD_HANDLE_FILE = 1,
    JTSD_HANDLE_DIR = 2,
};

// Where the payload of a read reply's "data" attribute may go instead of the receive buffer:
// the caller's block, armed by a read request for its own reply only.
struct jtsd_recv_sink {
    uint8_t *buf;
    int32_t cap;       // a longer payload stays in the receive buffer
    int32_t attr_off;  // the attribute whose payload went to buf, as an offset in recv_buf; -1
    int32_t got;       // that payload's length
};

// One connection to a server, zero-filled (value-initialised) when made and owned by whoever
// connected it.
struct jtsd_cli_ctx {
    int32_t kind;        // JTSD_HANDLE_CONN
    net_chan chan;       // carries the read time-out (ms) and the caller's stop hook
    uint8_t proto;       // the server's protocol byte; 0 until the first reply
    char login_key[41];  // 40 hexadecimal characters
    char url[8192];      // for reconnecting
    char log_path[4096];
    char *host;
    uint16_t port;
    int32_t read_timeout;   // ms
    int32_t write_timeout;  // ms
    pl_error *errp;         // the connect caller's record: filled here, not owned
    char *user;
    char *passwd;
    int32_t os_type;
    int32_t last_error;         // the server's errno of the last reply
    char last_error_str[4096];  // and its text
    blob_buf buf;               // the request buffer, reused for every request
    uint8_t *recv_buf;          // the root header word, then the root payload
    int32_t recv_size;          // bytes at recv_buf; only grows
    jtsd_recv_sink *sink;       // null, or armed for the reply of the request under way
    int32_t block_size;         // transfer block size in bytes
    zcomp_ctx pack;             // name: the connection's method; id: its number
    char srv_ver[32];
    uint8_t ver_ge_182;
    uint8_t ver_ge_153;
    uint8_t ver_ge_164;
    uint8_t ver_ge_185;
    uint8_t plat_windows;
    // Context resume.
    uint8_t resume_busy;
    uint8_t resume_failed;  // sticky
    int32_t last_cmd;
    uint64_t req_count;
    uint64_t ctx_id;
    uint8_t resume_enabled;
    array_ptr_mt files;
    array_ptr_mt dirs;
};

// Sends the message whose root attribute is root, len bytes (its padded length), with the
// request code. Sending problems only reach the log: they show as the failed receive that
// follows. When root is the connection's request buffer, head and message go out in one
// channel write (the head in the buffer's headroom). A status: 3 after a failed resume, else 0.
int jtsd_send_request(jtsd_cli_ctx *conn, int cmd, const blob_attr *root, int len);
// Reads one reply into the connection's receive buffer and gives its padded length in *len. A
// status: 1 the channel failed (or was closed: errno ENOTCONN), 3 nothing arrived, 8 a short
// head or body, 2 a bad magic or a root length below 4, 5 no memory for the buffer; 0 with the
// reply in place. With a sink armed, the payload of the first well-formed "data" attribute of
// type data goes straight into the sink when it fits its capacity and is more than the first bytes
// of the reply: the attribute stays in the receive buffer with an empty payload and the sink
// records it; the reply's lengths then count without the payload.
int jtsd_recv_request_len(jtsd_cli_ctx *conn, int *len);
// The receive every request uses: jtsd_recv_request_len, and when that fails on a connection
// whose context resume is enabled (jtsd_cli_ctx_enable, sd_ctl.h), the resume. Once a resume
// has failed, every receive and send on the connection gives status 3 until it is closed. A
// receive that ended because the caller stopped it is returned as it is.
int client_recv_response(jtsd_cli_ctx *conn, int *len);
// The resume after a lost reply: reconnects (three tries while the reconnect times out),
// stops the old channel's worker on the server, compares the server's count of requests with
// the count sent, and has the server resend its last reply (it executed the last request) or
// takes the last request again (it did not); the reply is then in the receive buffer, its
// padded length in *len. 0, or a non-zero status.
int client_fix_last_error(jtsd_cli_ctx *conn, int *len);
// For tests: the wait of the resume between asking the old context's worker to stop and asking
// whether it did (1000 ms unless set); returns the one it replaces. In-process tests that drop
// connections on purpose need not sleep a second for each.
uint32_t jtsd_set_resume_stop_wait_ms(uint32_t ms);
// Parses a reply's root payload against a table whose first two entries are "errno" (int32)
// and "errno_str" (text). 0 when both are there and errno is non-zero, or errno is zero and
// every field is there; else -1.
int cli_blobmsg_parse(const blobmsg_field *fields, int count, blob_attr **slots, const void *data,
                      int len);
// Checks the reply in the receive buffer against the table: 0 with the fields in slots and
// last_error 0; 4 with the server's errno and text in last_error and last_error_str; 2 for a
// reply that does not parse.
int jtsd_cli_check_reply(jtsd_cli_ctx *conn, const blobmsg_field *fields, int count,
                         blob_attr **slots);
// Where a request stopped: the stage of a non-zero status of jtsd_cli_request.
enum : int {
    CLI_STAGE_SEND = 0,
    CLI_STAGE_RECV = 1,
    CLI_STAGE_REPLY = 2,  // the reply does not parse, or the server's error
};
// Sends the request built in the connection's buffer, receives the reply and checks it
// (jtsd_cli_check_reply): its status, or the status of the send or the receive. *stage (when
// given) tells which step gave the status.
int jtsd_cli_request(jtsd_cli_ctx *conn, int cmd, const blobmsg_field *fields, int count,
                     blob_attr **slots, int *stage = nullptr);
// Records a status in the connection's error record (when it has one).
void jtsd_cli_set_last_error(jtsd_cli_ctx *conn, int status);
// "ok" ... "data len error" for 0 to 8, "unkown error" otherwise.
const char *cli_status_str(int status);
