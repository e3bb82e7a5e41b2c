// The stand-in server's control codes beyond the remote jobs, and its per-client contexts:
// counting, the kept last reply, parking a context when its connection ends and attaching a
// new connection to it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/basic/byte_order.h"
#include "support/jtsd_srv/jtsd_conn.h"

namespace jt_test {
namespace {

// Copies the field's payload byte for byte, NULs included, so the data kept for ctl_data is the
// data exactly as it came.
std::string raw_data(const blob_attr *a) {
    return std::string(static_cast<const char *>(blobmsg_data(a)),
                       static_cast<size_t>(blobmsg_data_len(a)));
}

// A decimal context id; false for anything else.
bool ctx_number(const std::string &text, uint64_t *out) {
    // An empty text, or one holding a sign, a space or any other non-digit, is refused before
    // strtoull runs, so "-5" or " 7" never names a context.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = strtoull(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

// ---- Server --------------------------------------------------------------------------------

uint64_t JtsdServer::new_ctx_id() {
    std::lock_guard<std::mutex> lock(mu_);
    // The counter is raised before it is returned, so the first id handed out is 1001; doing it
    // under mu_ keeps two connections from ever drawing the same id.
    return ++next_ctx_id_;
}

void JtsdServer::park(std::unique_ptr<JtsdContext> ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t id = ctx->id;
    // A second park under an id already parked replaces the earlier context.
    parked_[id] = std::move(ctx);
}

std::unique_ptr<JtsdContext> JtsdServer::unpark(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = parked_.find(id);
    if (it == parked_.end()) return nullptr;
    std::unique_ptr<JtsdContext> ctx = std::move(it->second);
    // Erasing the entry makes an attach one-shot: a second unpark of the same id gets null until
    // the context is parked again.
    parked_.erase(it);
    return ctx;
}

bool JtsdServer::parked_count(uint64_t id, uint64_t *count) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = parked_.find(id);
    if (it == parked_.end()) return false;
    *count = it->second->count;
    return true;
}

bool JtsdServer::ctx_owner_running(uint64_t id, const JtsdConn *self, bool stop) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &c : conns_) {
        // The asking connection is skipped, so a connection never counts itself as the owner; only
        // the first match is kicked.
        if (c.get() != self && c->running() && c->ctx_id() == id) {
            if (stop) c->kick();
            return true;
        }
    }
    return false;
}

void JtsdServer::note_ctl(int cmd, int32_t code, std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the latest data of each command and code pair is kept; a later request with the same
    // pair overwrites it.
    ctl_data_[{cmd, code}] = std::move(data);
}

std::string JtsdServer::ctl_data(int cmd, int32_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = ctl_data_.find({cmd, code});
    return it == ctl_data_.end() ? std::string() : it->second;
}

// ---- Control codes ---------------------------------------------------------------------------

void JtsdConn::ctl_reply(const std::string &data, bool text) {
    begin();
    // A reply_data fault swaps in the fault's text at its own length with no NUL added, so the
    // client gets whatever bytes the test chose.
    if (has_fault_ && fault_.kind == JtsdFault::reply_data) {
        blobmsg_add_data(&out_, "data", fault_.text.data(), static_cast<int>(fault_.text.size()));
        return;
    }
    // With text set, the length counts the terminator of c_str(), so "42" goes out as 3 bytes;
    // without it, "" goes out as an empty field.
    blobmsg_add_data(&out_, "data", data.c_str(), static_cast<int>(data.size() + (text ? 1 : 0)));
}

void JtsdConn::on_file_ctl_other(int32_t code, const blob_attr *data) {
    // Other file control codes are only recorded; the reply is a bare head with no data field.
    srv_.note_ctl(20, code, raw_data(data));
    begin();
}

void JtsdConn::on_ctl2(int32_t code, const blob_attr *data) {
    const std::string raw = raw_data(data);
    srv_.note_ctl(8, code, raw);
    // raw keeps every byte of the field, while arg stops at the first NUL, so ids and paths are
    // compared without a trailing terminator.
    const std::string &arg = req_.arg;  // the text up to its NUL
    uint64_t id = 0;
    switch (code) {
        case 101:
            // Until code 101 is seen, after_served keeps no last reply and park_context drops the
            // context when the connection ends.
            ctx_.enabled = true;
            ctl_reply("", false);
            return;
        case 102:
            ctl_reply(std::to_string(ctx_.id), true);
            return;
        case 103: {
            // "0" is this connection's own context; the count is taken before this request.
            uint64_t count = ctx_.count;
            // An arg of "0" answers this connection's own count; otherwise, for example, "1001"
            // parked with count 5 answers "5".
            if (arg != "0" && (!ctx_number(arg, &id) || !srv_.parked_count(id, &count))) {
                fail(ENOENT, "no context " + arg);
                return;
            }
            ctl_reply(std::to_string(count), true);
            return;
        }
        case 104:
        case 105:
            // A resume request is not counted and does not overwrite the kept last reply it may be
            // about to resend.
            counted_ = false;
            // attach runs before the check on last_reply, so code 105 on a context that has no
            // kept reply still attaches it, then answers nothing.
            if (!ctx_number(arg, &id) || !attach(id) || (code == 105 && ctx_.last_reply.empty())) {
                // Code 105 has no status reply: an unknown context gets silence.
                if (code == 105) {
                    reply_ = false;
                } else {
                    fail(ENOENT, "no context " + arg);
                }
                return;
            }
            if (code == 104) {
                ctl_reply("", false);
                return;
            }
            // The last reply goes again, as it went the first time.
            cmd_ = ctx_.last_cmd;
            blob_buf_init(&out_, BLOBMSG_TABLE);
            {
                const auto *root = reinterpret_cast<const blob_attr *>(ctx_.last_reply.data());
                const auto *end = ctx_.last_reply.data() + blob_padded_len(root);
                // Each top-level field of the stored table is copied into a fresh buffer, which
                // rebuilds the earlier reply field for field.
                for (auto *a = static_cast<const blob_attr *>(blob_data(root));
                     reinterpret_cast<const uint8_t *>(a) < end; a = blob_next(a)) {
                    blob_put_raw(&out_, a, static_cast<int>(blob_raw_len(a)));
                }
            }
            return;
        case 106: {
            if (!ctx_number(arg, &id)) {
                fail(ENOENT, "no context " + arg);
                return;
            }
            uint64_t count = 0;
            const bool running = srv_.ctx_owner_running(id, this, false);
            if (!running && !srv_.parked_count(id, &count)) {
                fail(ENOENT, "no context " + arg);
                return;
            }
            // The answer is "1" when another running connection holds the id, "0" when the id is
            // only parked, and ENOENT when it is neither.
            ctl_reply(running ? "1" : "0", true);
            return;
        }
        case 107: {
            uint64_t count = 0;
            if (!ctx_number(arg, &id) ||
                (!srv_.ctx_owner_running(id, this, true) && !srv_.parked_count(id, &count))) {
                fail(ENOENT, "no context " + arg);
                return;
            }
            ctl_reply("", false);
            return;
        }
        case 10006:
            on_stat_entry(arg);
            return;
        case 10050:
            on_seekdir(req_.fd, arg);
            return;
        default: {
            const auto &replies = srv_.settings().ctl_replies;
            const auto it = replies.find(code);
            if (it == replies.end()) {
                ctl_reply("", false);
            } else {
                ctl_reply(it->second, true);
            }
            return;
        }
    }
}

// ---- Contexts --------------------------------------------------------------------------------

bool JtsdConn::after_served() {
    if (counted_) {
        ++ctx_.count;
        // Every counted request raises the count, but the reply is kept only once contexts are
        // enabled and a reply is actually sent.
        if (ctx_.enabled && reply_) {
            ctx_.last_cmd = cmd_;
            const auto *p = reinterpret_cast<const uint8_t *>(out_.head);
            ctx_.last_reply.assign(p, p + blob_padded_len(out_.head));
        }
    }
    // Returning false for drop_after tells the caller to close the connection after the request
    // was served, without answering.
    return !(has_fault_ && fault_.kind == JtsdFault::drop_after);
}

void JtsdConn::park_context() {
    if (!ctx_.enabled) return;
    auto parked = std::make_unique<JtsdContext>();
    parked->id = ctx_.id;
    parked->enabled = true;
    parked->count = ctx_.count;
    parked->last_cmd = ctx_.last_cmd;
    parked->last_reply = std::move(ctx_.last_reply);
    // Clearing the moved-from map leaves it empty for certain, so the files now belong only to the
    // parked context.
    parked->files = std::move(files_);
    files_.clear();
    parked->next_fd = next_fd_;
    // Only the compression name is parked; attach reopens the compression under it.
    parked->pack = pack_.name;
    srv_.park(std::move(parked));
}

bool JtsdConn::attach(uint64_t id) {
    std::unique_ptr<JtsdContext> ctx = srv_.unpark(id);
    if (ctx == nullptr) return false;
    // What this connection opened before the attach belongs to its own context, which ends.
    while (!files_.empty()) close_file(files_.begin()->second.get());
    files_ = std::move(ctx->files);
    next_fd_ = ctx->next_fd;
    strcpy(pack_.name, ctx->pack.c_str());
    zcomp_open_ex(&pack_);
    ctx_.id = ctx->id;
    ctx_.enabled = true;
    ctx_.count = ctx->count;
    ctx_.last_cmd = ctx->last_cmd;
    ctx_.last_reply = std::move(ctx->last_reply);
    // ctx_id_ is what other connections read through ctx_owner_running when asked about this id.
    ctx_id_ = ctx_.id;
    return true;
}

}  // namespace jt_test
