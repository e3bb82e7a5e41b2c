// The stand-in server: listening, connection threads, framing, faults, login, server
// information and the control requests.
#include "support/jtsd_srv/jtsd_srv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "libpal/basic/byte_order.h"
#include "support/jtsd_srv/jtsd_conn.h"

namespace jt_test {
namespace {

// Versions as numbers: "1.6.4" -> {1, 6, 4}; missing parts count as 0.
std::vector<int> version_parts(const std::string &v) {
    std::vector<int> out;
    size_t i = 0;
    // Each run of digits gives one number and the run of non-digits after it is skipped. Example:
    // "1.10" gives {1, 10}; "v1.2" gives {0, 1, 2}, since the leading "v" yields an empty first
    // number.
    while (i < v.size()) {
        int n = 0;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') n = n * 10 + (v[i++] - '0');
        out.push_back(n);
        while (i < v.size() && (v[i] < '0' || v[i] > '9')) ++i;
    }
    return out;
}

bool at_least(const std::string &have, const char *min) {
    std::vector<int> a = version_parts(have);
    std::vector<int> b = version_parts(min);
    // Both sides are padded with zeros to one length, then compared element by element. Example:
    // "1.6" against "1.6.0" is equal and passes; "1.5.10" passes "1.5.9" because 10 > 9.
    a.resize(std::max(a.size(), b.size()));
    b.resize(a.size());
    return a >= b;
}

// Requests, control codes and the version that brought them.
struct Gate {
    int cmd;
    int code;  // of request 8; -1 for the request itself
    const char *since;
};
// A request or control code is refused when the server's version is below its since;
// refuse_by_version checks every row, so one failing row is enough.
constexpr Gate k_gates[] = {
    {26, -1, "1.5.3"},   {27, -1, "1.5.3"},   {29, -1, "1.6.4"},   {30, -1, "1.6.4"},
    {50, -1, "1.5.2"},   {8, 10103, "1.5.9"}, {8, 10106, "1.6.2"}, {8, 10108, "1.6.2"},
    {8, 10109, "1.6.2"}, {8, 10110, "1.6.3"}, {8, 10113, "1.6.8"}, {8, 10114, "1.8.2"},
    {8, 10115, "1.8.2"}, {7, -1, "1.5.3"},    {44, -1, "1.5.3"},   {45, -1, "1.8.5"},
    {8, 10111, "1.6.7"}, {8, 10120, "1.8.5"},
};

bool write_all(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a peer that has gone into an error instead of a SIGPIPE; a
        // send of 0 bytes counts as failure so the loop cannot spin.
        const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *buf, size_t len) {
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        const ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the peer closed the socket, which ends the request read.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Field tables for blobmsg_parse: the slots come back in table order, so f[0] is always the first
// name listed.
constexpr blobmsg_field k_login1[] = {{"user", BLOBMSG_STRING}, {"passwd", BLOBMSG_STRING}};
constexpr blobmsg_field k_info[] = {{"param", BLOBMSG_STRING}};
constexpr blobmsg_field k_login90[] = {{"user", BLOBMSG_STRING}, {"ver", BLOBMSG_INT32}};
constexpr blobmsg_field k_login91[] = {{"lkey", BLOBMSG_STRING}};
constexpr blobmsg_field k_ioctl[] = {
    {"fd", BLOBMSG_INT64}, {"cmd", BLOBMSG_INT32}, {"len", BLOBMSG_INT32}, {"data", BLOBMSG_DATA}};
constexpr blobmsg_field k_ioctl2[] = {
    {"fd", BLOBMSG_INT64}, {"cmd", BLOBMSG_INT32}, {"data", BLOBMSG_DATA}, {"olen", BLOBMSG_INT32}};
constexpr blobmsg_field k_code[] = {{"cmd", BLOBMSG_INT32}};

std::string data_text(const blob_attr *a) {
    const auto *p = static_cast<const char *>(blobmsg_data(a));
    // strnlen stops at the first NUL or at the data's end, so a text sent with its NUL and one
    // sent without give the same string.
    return std::string(p, strnlen(p, static_cast<size_t>(blobmsg_data_len(a))));
}

}  // namespace

// ---- Server ------------------------------------------------------------------------------------

JtsdServer::JtsdServer(JtsdSettings settings) : settings_(std::move(settings)) {
    char real[PATH_MAX];
    struct stat st {};
    // The root is resolved to its real path before use; anything that is not a directory fails the
    // constructor.
    if (realpath(settings_.root.c_str(), real) == nullptr || stat(real, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        throw std::runtime_error("jtsd stand-in: root is no directory: " + settings_.root);
    }
    root_real_ = real;
    libpwd_opts o{};
    o.login_fail_count = settings_.login_fail_count;
    o.key_word = settings_.key_word.c_str();
    pwd_ = libpwd_init(&o);
    if (pwd_ == nullptr) throw std::runtime_error("jtsd stand-in: no login library");
    for (const auto &[name, password] : settings_.users) {
        char msg[LIBPWD_MSG_SIZE] = "";
        if (libpwd_user_add(pwd_, name.c_str(), password.c_str(), nullptr, msg) != 0) {
            // The login library is released by hand here because a throwing constructor runs no
            // destructor.
            libpwd_exit(pwd_);
            throw std::runtime_error("jtsd stand-in: user " + name + ": " + msg);
        }
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 on loopback: the kernel picks a free port and getsockname reads it back into a.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (listen_fd_ >= 0) close(listen_fd_);
        libpwd_exit(pwd_);
        throw std::runtime_error("jtsd stand-in: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    // Started last, once the socket and the login library are ready.
    acceptor_ = std::thread([this] { accept_loop(); });
}

JtsdServer::~JtsdServer() {
    {
        // Under the mutex, so that a delay about to wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mu_);
        // Set under the mutex so that a pause already waiting on cv_ cannot miss the wake-up
        // below.
        stop_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    close(listen_fd_);
    // The connections are moved out under the lock and stopped outside it, because their threads
    // take mu_ in calls such as log_request and would block the join.
    std::vector<std::unique_ptr<JtsdConn>> conns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        conns.swap(conns_);
    }
    for (auto &c : conns) c->stop();
    conns.clear();
    // Parked contexts belong to no connection, so their files are released here.
    for (auto &[id, ctx] : parked_) {
        for (auto &[fd, file] : ctx->files) jtsd_file_release(file.get());
    }
    parked_.clear();
    libpwd_exit(pwd_);
}

std::string JtsdServer::url(const std::string &path, const std::string &user,
                            const std::string &password) const {
    std::string login;
    if (!user.empty()) login = user + (password.empty() ? "" : ":" + password) + "@";
    return "jtp://" + login + "127.0.0.1:" + std::to_string(port_) + path;
}

void JtsdServer::accept_loop() {
    int next_id = 1;
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 20 ms poll lets the loop see stop_ within that time even when nobody connects.
        if (poll(&p, 1, 20) <= 0) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        // TCP_NODELAY keeps small replies from waiting for the next packet.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ++accepted_;
        // Built before the lock is taken; its thread starts serving in its constructor.
        auto conn = std::make_unique<JtsdConn>(*this, fd, next_id++);
        std::lock_guard<std::mutex> lock(mu_);
        // Connections that ended are reaped here, so a long run keeps few threads.
        for (auto it = conns_.begin(); it != conns_.end();) {
            if ((*it)->running()) {
                ++it;
            } else {
                (*it)->stop();
                it = conns_.erase(it);
            }
        }
        conns_.push_back(std::move(conn));
    }
}

std::vector<JtsdRequest> JtsdServer::requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void JtsdServer::clear_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
}

void JtsdServer::set_delay(int cmd, int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    delays_[cmd] = ms;
}

void JtsdServer::add_fault(const JtsdFault &fault) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(fault);
}

JtsdWindowsNotes JtsdServer::windows_notes() {
    std::lock_guard<std::mutex> lock(mu_);
    return windows_;
}

int JtsdServer::open_connections() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto &c : conns_) n += c->running() ? 1 : 0;
    return n;
}

bool JtsdServer::take_fault(int cmd, int code, JtsdFault *out) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // A cmd or code of -1 matches anything; faults are tried in the order they were added.
        if ((it->cmd == -1 || it->cmd == cmd) && (it->code == -1 || it->code == code)) {
            // A matching fault with skip left uses up the request: it lets this one pass and no
            // later fault is tried. Example: skip 2 passes two matching requests and fires on the
            // third.
            if (it->skip > 0) {
                --it->skip;
                return false;
            }
            *out = *it;
            // A fault fires once and is removed.
            faults_.erase(it);
            return true;
        }
    }
    return false;
}

int JtsdServer::delay_of(int cmd) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = delays_.find(cmd);
    return it == delays_.end() ? 0 : it->second;
}

void JtsdServer::log_request(const JtsdRequest &req) {
    // With log_requests off nothing is kept and requests() stays empty.
    if (!settings_.log_requests) return;
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
}

bool JtsdServer::pause(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // True when the whole delay ran out; false when the server is stopping, so the connection ends
    // instead of replying.
    return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void JtsdServer::note_windows(int what) {
    std::lock_guard<std::mutex> lock(mu_);
    switch (what) {
        case 0:
            ++windows_.reads_before_push;
            break;
        case 1:
            ++windows_.writes_before_push;
            break;
        case 2:
            ++windows_.read_pushes;
            break;
        default:
            // 0 and 1 count reads and writes before a push, 2 read pushes; any other value counts
            // as a write push.
            ++windows_.write_pushes;
            break;
    }
}

// ---- Connection ----------------------------------------------------------------------------

JtsdConn::JtsdConn(JtsdServer &srv, int fd, int id)
    : srv_(srv), fd_(fd), id_(id), thread_([this] { run(); }) {}

JtsdConn::~JtsdConn() {
    // The descriptor is closed only after the thread is joined, so the thread never touches a
    // closed or reused descriptor.
    stop();
    close(fd_);
    blob_buf_free(&out_);
    zcomp_close(&pack_);
}

void JtsdConn::stop() {
    // Shutting the socket down makes the thread's blocked read return, so the join cannot hang.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

void JtsdConn::kick() {
    // No join here, so another connection's thread can end this one without waiting for it.
    shutdown(fd_, SHUT_RDWR);
}

void JtsdConn::run() {
    // In open login mode every connection starts logged in.
    logged_in_ = srv_.settings().login == JtsdSettings::Login::open;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    char ip[INET_ADDRSTRLEN] = "";
    if (getpeername(fd_, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0) {
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    }
    // Empty when the peer address cannot be read.
    peer_ip_ = ip;
    strcpy(pack_.name, "none");
    zcomp_open_ex(&pack_);
    ctx_.id = srv_.new_ctx_id();
    ctx_id_ = ctx_.id;
    while (!srv_.stop_ && serve()) {
    }
    close_listings();
    // Parking comes before the close loop, which closes only the files still left in files_.
    park_context();
    while (!files_.empty()) close_file(files_.begin()->second.get());
    shutdown(fd_, SHUT_RDWR);
    // Set last, so running() turns false only when nothing of the connection is in use any more.
    done_ = true;
}

bool JtsdConn::read_request() {
    uint8_t head[8];
    if (!read_all(fd_, head, sizeof(head))) return false;
    // The 8-byte head is 'J', 'T', a byte not read here, the request code, then the big-endian
    // word of the root attribute.
    if (head[0] != 'J' || head[1] != 'T') return false;
    cmd_ = head[3];
    const uint32_t word = load_be<uint32_t>(head + 4);
    const uint32_t raw = word & BLOB_ATTR_LEN_MASK;
    // The length counts the 4-byte word itself, so anything below 4 ends the connection.
    if (raw < 4) return false;
    // Padded up to a multiple of 4: a length of 13 reads 12 more bytes into a 16-byte message.
    const size_t padded = (raw + 3) & ~3u;
    if (in_.size() < padded) in_.resize(padded);
    // The word goes back in front of the payload so that in_ holds one whole attribute for the
    // parsers.
    store_be<uint32_t>(in_.data(), word);
    return read_all(fd_, in_.data() + 4, padded - 4);
}

bool JtsdConn::serve() {
    if (!read_request()) return false;
    counted_ = true;
    req_ = JtsdRequest{};
    req_.conn = id_;
    req_.cmd = cmd_;
    reply_ = true;
    int32_t code = -1;
    // The control code of requests 8 and 20 is read only to match faults against it.
    if (cmd_ == 8 || cmd_ == 20) {
        blob_attr *slot = nullptr;
        const auto *root = reinterpret_cast<const blob_attr *>(in_.data());
        blobmsg_parse(k_code, 1, &slot, blob_data(root), blob_len(root));
        if (slot != nullptr) code = static_cast<int32_t>(blobmsg_get_u32(slot));
    }
    has_fault_ = srv_.take_fault(cmd_, code, &fault_);
    // close_after and close_at_bytes are not per-request faults: they arm counters for the
    // connection and this request is served normally.
    if (has_fault_ && fault_.kind == JtsdFault::close_after) {
        close_after_ = fault_.count;
        has_fault_ = false;
    }
    if (has_fault_ && fault_.kind == JtsdFault::close_at_bytes) {
        close_at_bytes_ = fault_.count;
        has_fault_ = false;
    }
    // A count of 0 ends the connection before the request is served or logged.
    if (close_after_ == 0 || close_at_bytes_ == 0) return false;
    const bool keep = dispatch();
    srv_.log_request(req_);
    if (!keep || !after_served()) return false;
    const int delay = srv_.delay_of(cmd_);
    if (delay > 0 && !srv_.pause(delay)) return false;
    if (!send()) return false;
    if (close_at_bytes_ > 0 && (cmd_ == 29 || cmd_ == 30) && req_.len > 0) {
        // Only positional reads and writes spend the byte budget. Example: a budget of 100 and two
        // 64-byte reads leave 36, then 0, so the connection ends after the second reply went out.
        close_at_bytes_ = std::max<int64_t>(close_at_bytes_ - req_.len, 0);
        if (close_at_bytes_ == 0) return false;
    }
    // Counts replies sent: with a count of 2 the connection ends right after the second one.
    return !(close_after_ > 0 && --close_after_ == 0);
}

bool JtsdConn::dispatch() {
    // A server_errno fault answers any request this way, even before login and for the close
    // request.
    if (has_fault_ && fault_.kind == JtsdFault::server_errno) {
        fail(fault_.eno, fault_.text);
        return true;
    }
    if (cmd_ == 2) return false;  // connection close: no reply
    // Before login only the password login and the two challenge steps are served.
    if (!logged_in_ && cmd_ != 1 && cmd_ != 90 && cmd_ != 91) {
        fail(EACCES, "login first");
        return true;
    }
    if (refuse_by_version()) return true;
    switch (cmd_) {
        case 1:
            on_login1();
            break;
        case 4:
            on_info();
            break;
        case 8:
            on_ioctl2();
            break;
        case 10:
        case 24:
        case 25:
            on_open(cmd_);
            break;
        case 11:
            on_close();
            break;
        case 12:
            on_read(false);
            break;
        case 29:
            on_read(true);
            break;
        case 13:
            on_write(false);
            break;
        case 30:
            on_write(true);
            break;
        case 14:
            on_fsync();
            break;
        case 15:
            on_seek();
            break;
        case 16:
            on_ftruncate();
            break;
        case 19:
            on_fd_info();
            break;
        case 20:
            on_file_ioctl();
            break;
        case 21:
            on_fstat(false);
            break;
        case 26:
            on_fstat(true);
            break;
        case 22:
            on_set_times(false);
            break;
        case 27:
            on_set_times(true);
            break;
        case 23:
            on_file_range();
            break;
        case 50:
            on_pwritex();
            break;
        case 90:
            on_challenge();
            break;
        case 91:
            on_challenge_key();
            break;
        default:
            if (!on_more()) fail(ENOSYS, "unknown request " + std::to_string(cmd_));
            break;
    }
    return true;
}

bool JtsdConn::fields(const blobmsg_field *table, int count, blob_attr **slots) {
    const auto *root = reinterpret_cast<const blob_attr *>(in_.data());
    // blobmsg_parse also checks each field's type against the table.
    const int ret = blobmsg_parse(table, count, slots, blob_data(root), blob_len(root));
    for (int i = 0; i < count; ++i) {
        // A failed parse is reported against the first field of the table; otherwise the first
        // field left empty is named.
        if (ret != 0 || slots[i] == nullptr) {
            fail(EINVAL, std::string("bad request field ") + table[i].name);
            return false;
        }
    }
    return true;
}

JtsdConn::File *JtsdConn::file_of(blob_attr *fd_slot) {
    // The number goes into the log even when no such file is open.
    req_.fd = static_cast<int64_t>(blobmsg_get_u64(fd_slot));
    const auto it = files_.find(req_.fd);
    if (it == files_.end()) {
        fail_errno(EBADF);
        return nullptr;
    }
    return it->second.get();
}

void JtsdConn::begin(uint32_t eno, const std::string &text) {
    // Starts a fresh table, so a later begin or fail discards whatever an earlier call had built.
    blob_buf_init(&out_, BLOBMSG_TABLE);
    blobmsg_add_u32(&out_, "errno", eno);
    blobmsg_add_string(&out_, "errno_str", text.c_str());
}

void JtsdConn::fail(uint32_t eno, const std::string &text) {
    begin(eno, text);
}

void JtsdConn::fail_errno(int eno) {
    begin(static_cast<uint32_t>(eno), strerror(eno));
}

bool JtsdConn::send() {
    if (!reply_) return true;
    uint8_t head[4] = {'J', 'T', srv_.settings().proto, cmd_};
    auto *root = out_.head;
    // close_after stands for "no fault" here: serve never leaves such a fault in fault_ with
    // has_fault_ set.
    const JtsdFault::Kind kind = has_fault_ ? fault_.kind : JtsdFault::close_after;
    if (kind == JtsdFault::no_reply) return true;
    if (kind == JtsdFault::bad_magic) head[1] = 'X';
    if (kind == JtsdFault::missing_field) {
        // Drop the last attribute of the table.
        blob_attr *last = nullptr;
        const auto *end = reinterpret_cast<const uint8_t *>(root) + blob_padded_len(root);
        for (auto *a = static_cast<blob_attr *>(blob_data(root));
             reinterpret_cast<const uint8_t *>(a) < end; a = blob_next(a)) {
            last = a;
        }
        if (last != nullptr) {
            // The root's length shrinks by the last attribute's padded size, and the send below
            // uses that new length, so those bytes are never sent.
            const uint32_t raw = blob_raw_len(root) - blob_padded_len(last);
            store_be<uint32_t>(root, (load_be<uint32_t>(root) & ~BLOB_ATTR_LEN_MASK) | raw);
        }
    }
    if (kind == JtsdFault::short_head_close || kind == JtsdFault::cut_reply) {
        size_t part = 1;
        if (kind == JtsdFault::cut_reply) {
            // A count of 0 sends half of the padded message.
            part = fault_.count > 0 ? static_cast<size_t>(fault_.count) : blob_padded_len(root) / 2;
        }
        write_all(fd_, head, sizeof(head));
        write_all(fd_, root, part);
        // A cut reply always ends the connection.
        return false;
    }
    // Head and message in one gathered write.
    iovec iov[2] = {{head, sizeof(head)}, {root, blob_padded_len(root)}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    while (msg.msg_iovlen > 0) {
        const ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t left = static_cast<size_t>(n);
        while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
            left -= msg.msg_iov[0].iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (msg.msg_iovlen > 0) {
            // After a partial send the first unsent vector is advanced. Example: with a 4-byte
            // head and 10 bytes sent, the head is skipped and the message resumes at its seventh
            // byte.
            msg.msg_iov[0].iov_base = static_cast<uint8_t *>(msg.msg_iov[0].iov_base) + left;
            msg.msg_iov[0].iov_len -= left;
        }
    }
    return true;
}

bool JtsdConn::version_at_least(const char *min) const {
    return at_least(srv_.settings().ver, min);
}

bool JtsdConn::refuse_by_version() {
    int32_t code = -1;
    // Only request 8 is checked by control code here; every other request matches the table with
    // code -1.
    if (cmd_ == 8) {
        blob_attr *slot = nullptr;
        const auto *root = reinterpret_cast<const blob_attr *>(in_.data());
        blobmsg_parse(k_code, 1, &slot, blob_data(root), blob_len(root));
        if (slot != nullptr) code = static_cast<int32_t>(blobmsg_get_u32(slot));
    }
    bool refused = false;
    for (const Gate &g : k_gates) {
        if (g.cmd == cmd_ && g.code == code && !version_at_least(g.since)) refused = true;
    }
    // Digests beyond the first ten came with 1.6.3: "fd\tmode\t..." names them.
    if (cmd_ == 8 && code == 10103 && !version_at_least("1.6.3")) {
        blob_attr *f[4];
        const auto *root = reinterpret_cast<const blob_attr *>(in_.data());
        blobmsg_parse(k_ioctl2, 4, f, blob_data(root), blob_len(root));
        if (f[2] != nullptr) {
            const std::string text = data_text(f[2]);
            const size_t tab = text.find('\t');
            if (tab != std::string::npos &&
                (strtoul(text.c_str() + tab + 1, nullptr, 10) & ~0x3fful)) {
                refused = true;
            }
        }
    }
    if (refused) {
        // The code goes into the log so that a refused control code can be told apart.
        req_.code = code;
        fail(ENOSYS, "not supported by jtsd " + srv_.settings().ver);
    }
    return refused;
}

// ---- Login and server information ------------------------------------------------------------

void JtsdConn::on_login1() {
    blob_attr *f[2];
    if (!fields(k_login1, 2, f)) return;
    const std::string user = blobmsg_get_string(f[0]);
    req_.arg = user;
    const JtsdSettings &s = srv_.settings();
    char msg[LIBPWD_MSG_SIZE] = "Wrong user or password";
    // In challenge mode ok stays false here, so login 1 is always refused.
    bool ok = s.login == JtsdSettings::Login::open;
    if (s.login == JtsdSettings::Login::password) {
        ok = libpwd_check_user_pwd(srv_.pwd_, peer_ip_.c_str(), user.c_str(),
                                   blobmsg_get_string(f[1]), msg) == 0;
    }
    if (ok) {
        logged_in_ = true;
        user_ = user;
        begin();
    } else {
        fail(SRV_EPERM_LOGIN, msg);
    }
    // os_type is added whether the login worked or not.
    blobmsg_add_u32(&out_, "os_type", static_cast<uint32_t>(s.os_type));
}

void JtsdConn::on_challenge() {
    blob_attr *f[2];
    if (!fields(k_login90, 2, f)) return;
    req_.arg = blobmsg_get_string(f[0]);
    // Cleared first, so a challenge that fails leaves no key outstanding from an earlier one.
    explicit_bzero(expected_key_, sizeof(expected_key_));
    const JtsdSettings &s = srv_.settings();
    if (s.login != JtsdSettings::Login::challenge) {
        fail(SRV_EPERM_LOGIN, "Wrong user or password");
        return;
    }
    // The key is built over the password the server holds, as the client builds it.
    const auto it = s.users.find(req_.arg);
    // An unknown user gets the empty password here, and the login library decides what happens.
    const char *pwd = it != s.users.end() ? it->second.c_str() : "";
    char cert[LIBPWD_CERT_SIZE];
    char msg[LIBPWD_MSG_SIZE] = "";
    if (libpwd_user_get_cert_pwd(srv_.pwd_, peer_ip_.c_str(), req_.arg.c_str(), pwd, cert,
                                 sizeof(cert), expected_key_, sizeof(expected_key_), msg) != 0) {
        fail(SRV_EPERM_LOGIN, msg);
        return;
    }
    // Kept for request 91, which checks its key against this user.
    user_ = req_.arg;
    begin();
    blobmsg_add_u32(&out_, "ver", 1);
    blobmsg_add_string(&out_, "cert", cert);
}

void JtsdConn::on_challenge_key() {
    blob_attr *f[1];
    if (!fields(k_login91, 1, f)) return;
    // The user named by request 90; empty when no challenge came before on this connection.
    req_.arg = user_;
    char msg[LIBPWD_MSG_SIZE] = "Wrong user or password";
    const bool ok = srv_.settings().login == JtsdSettings::Login::challenge &&
                    libpwd_check_key(srv_.pwd_, peer_ip_.c_str(), user_.c_str(),
                                     blobmsg_get_string(f[0]), expected_key_, msg) == 0;
    explicit_bzero(expected_key_, sizeof(expected_key_));  // one answer per challenge
    if (ok) {
        logged_in_ = true;
        begin();
    } else {
        fail(SRV_EPERM_LOGIN, msg);
    }
}

void JtsdConn::on_info() {
    blob_attr *f[1];
    if (!fields(k_info, 1, f)) return;
    const JtsdSettings &s = srv_.settings();
    // One "key=[value]" line per setting, e.g. "ver=[1.6.4]".
    const std::string info = "ver=[" + s.ver + "]\nplat=[" + s.plat + "]\narch=[" + s.arch +
                             "]\nbit=[" + s.bit + "]\norder=[" + s.order + "]\nis_root=[" +
                             s.is_root + "]\nlog_file=[" + s.log_file + "]\n";
    begin();
    blobmsg_add_string(&out_, "info", info.c_str());
}

// ---- Controls ----------------------------------------------------------------------------------

void JtsdConn::on_file_ioctl() {
    blob_attr *f[4];
    if (!fields(k_ioctl, 4, f)) return;
    req_.fd = static_cast<int64_t>(blobmsg_get_u64(f[0]));
    req_.code = static_cast<int32_t>(blobmsg_get_u32(f[1]));
    req_.len = static_cast<int32_t>(blobmsg_get_u32(f[2]));
    req_.arg = data_text(f[3]);
    File *file = nullptr;
    // A descriptor of 0 means no file; any other one must be open, or the reply is EBADF.
    if (req_.fd != 0 && (file = file_of(f[0])) == nullptr) return;
    switch (req_.code) {
        case 10001:
            // The name must fit pack_.name together with its NUL.
            if (req_.arg.size() >= sizeof(pack_.name)) {
                fail(EINVAL, "pack name too long");
                return;
            }
            strcpy(pack_.name, req_.arg.c_str());
            if (zcomp_open_ex(&pack_) != 0) {
                // An unknown method falls back to "none", so the connection keeps a working
                // compression method.
                strcpy(pack_.name, "none");
                zcomp_open_ex(&pack_);
                fail(EINVAL, "unknown pack method " + req_.arg);
                return;
            }
            begin();
            return;
        case 10002:
            if (srv_.settings().probe_unsupported) {
                fail(EOPNOTSUPP, "ioctl 10002 unsupported");
            } else {
                begin();
            }
            return;
        case 10043:  // close with the file's information text (kept in the log)
            if (file == nullptr) {
                fail(EBADF, "no file");
                return;
            }
            close_file(file);
            begin();
            return;
        case 10100:
        case 10105: {
            const bool read = req_.code == 10100;
            // The file is optional: a push without one is only counted.
            if (file != nullptr) (read ? file->read_pushed : file->write_pushed) = true;
            srv_.note_windows(read ? 2 : 3);
            begin();
            return;
        }
        default:
            on_file_ctl_other(req_.code, f[3]);
            return;
    }
}

void JtsdConn::on_ioctl2() {
    blob_attr *f[4];
    if (!fields(k_ioctl2, 4, f)) return;
    req_.fd = static_cast<int64_t>(blobmsg_get_u64(f[0]));
    req_.code = static_cast<int32_t>(blobmsg_get_u32(f[1]));
    req_.len = static_cast<int32_t>(blobmsg_get_u32(f[3]));
    const int32_t code = req_.code;
    // The listing codes carry no text in data, so nothing of it goes into the log.
    const bool list = code == 10114 || code == 10115;
    if (!list) req_.arg = data_text(f[2]);
    // The job codes need an open file; any other code goes to on_ctl2 without a file lookup.
    if ((code >= 10103 && code <= 10110) || (code >= 10113 && code <= 10115)) {
        File *file = file_of(f[0]);
        if (file == nullptr) return;
        on_job(code, file, f[2]);
        if (has_fault_ && fault_.kind == JtsdFault::reply_data) {
            // begin discards the reply the job built and puts the fault's bytes in its place.
            begin();
            blobmsg_add_data(&out_, "data", fault_.text.data(),
                             static_cast<int>(fault_.text.size()));
        }
        return;
    }
    on_ctl2(code, f[2]);
}

}  // namespace jt_test
