// Login requests (1, 90 and 91) and the connection close (2).
#include <cstring>

#include "libjtcli/client.h"
#include "libjtsd/cli_req.h"
#include "libjtsd/sd_client.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"

namespace {

// The login requests say where they failed, and nothing more: their arguments are secrets.
void log_login_failure(int st, int stage) {
    if (st == CLI_STATUS_OK || st == CLI_STATUS_SRV_ERROR) return;
    if (stage == CLI_STAGE_SEND) {
        SD_LOG(LOG2_VERB, "client_send_reqest ret=%d\n", st);
    } else if (stage == CLI_STAGE_RECV) {
        SD_LOG(LOG2_VERB, "client_recv_response ret=%d error: %s\n", st, cli_status_str(st));
    } else {
        SD_LOG(LOG2_VERB, "blobmsg_parse ret=%d\n", -1);
    }
}

// The fixed word of the login key: the client configuration's setting, else the default.
void key_word(char *out, size_t size) {
    if (jt_conf_get_str(JTSD_CONF_KEY_WORD, out, size) != 0 || out[0] == '\0') {
        str_lcpy(out, LIBPWD_KEY_WORD_DEFAULT, size);
    }
}

// Step two of the challenge login: the key of conn->login_key as "lkey".
int cli_init3(jtsd_cli_ctx *conn) {
    int st = cli_build(conn, {arg_str("lkey", conn->login_key)});
    if (st == CLI_STATUS_OK) {
        blob_attr *slots[2];
        int stage = CLI_STAGE_SEND;
        st = cli_call(conn, 91, jtsd_reply_status, slots, &stage);
        log_login_failure(st, stage);
    }
    cli_wipe_request(conn);
    return st;
}

}  // namespace

int cli_init1(jtsd_cli_ctx *conn, const char *user, const char *passwd) {
    int st = cli_build(conn, {arg_str("user", user), arg_str("passwd", passwd)});
    if (st == CLI_STATUS_OK) {
        blob_attr *slots[3];
        int stage = CLI_STAGE_SEND;
        st = cli_call(conn, 1, jtsd_reply_init1, slots, &stage);
        log_login_failure(st, stage);
        // The server's platform comes with a refusal too.
        if (stage == CLI_STAGE_REPLY && slots[2] != nullptr) {
            conn->os_type = static_cast<int32_t>(blobmsg_get_u32(slots[2]));
        }
    }
    cli_wipe_request(conn);
    return st;
}

int cli_init2(jtsd_cli_ctx *conn, const char *user, const char *passwd) {
    int st = cli_build(conn, {arg_str("user", user), arg_i32("ver", 1)});
    if (st != CLI_STATUS_OK) return st;
    blob_attr *slots[4];
    int stage = CLI_STAGE_SEND;
    st = cli_call(conn, 90, jtsd_reply_init2, slots, &stage);
    log_login_failure(st, stage);
    if (st != CLI_STATUS_OK) return st;

    char cert[LIBPWD_CERT_SIZE];
    cli_copy_text(cert, sizeof(cert), slots[3]);
    char word[256];
    key_word(word, sizeof(word));
    libpwd_build_key_imp(word, user, passwd, cert, conn->login_key, sizeof(conn->login_key));
    explicit_bzero(cert, sizeof(cert));
    explicit_bzero(word, sizeof(word));
    return cli_init3(conn);
}

int cli_exit(jtsd_cli_ctx *conn) {
    const int st = cli_build(conn, {});
    if (st != CLI_STATUS_OK) return st;
    return jtsd_send_request(conn, 2, conn->buf.head,
                             static_cast<int>(blob_padded_len(conn->buf.head)));
}
