// Hand-built messages of the remote protocol and a scripted peer that answers them.
#include "support/jtsd_wire.h"

namespace jt_test::wire {

// High byte first: 0x1234 gives the two bytes 0x12, 0x34.
std::string be16(uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be32(uint32_t v) {
    return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v));
}

std::string be64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// Reads at most four bytes; a shorter input gives a smaller value ("\x01\x02" gives 0x0102) and an
// empty one gives 0.
uint32_t get_be32(std::string_view b) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && i < b.size(); ++i) v = v << 8 | static_cast<uint8_t>(b[i]);
    return v;
}

uint64_t get_be64(std::string_view b) {
    // The offset is clamped to the size so that substr never throws on input shorter than four
    // bytes.
    return static_cast<uint64_t>(get_be32(b)) << 32 |
           get_be32(b.substr(std::min<size_t>(4, b.size())));
}

namespace {

std::string pad(std::string s) {
    // Pads to a multiple of four: 5 bytes get 3 zeros, 8 bytes get none.
    s.append((4 - s.size() % 4) % 4, '\0');
    return s;
}

}  // namespace

std::string attr(int type, std::string_view name, std::string_view payload, bool named,
                 int64_t raw_len) {
    std::string body;
    if (named) {
        body = be16(static_cast<uint16_t>(name.size()));
        body.append(name);
        body.push_back('\0');
        // Brings the length, name and NUL up to (n + 6) & ~3 bytes: for "ab", 8 - 2 - 2 - 1 = 3
        // zeros; for "errno", 8 - 2 - 5 - 1 = 0.
        body.append(((name.size() + 6) & ~size_t{3}) - 2 - name.size() - 1, '\0');
    }
    body.append(payload);
    // The length counts the 4-byte header word and the body but not the final padding, unless
    // raw_len overrides it.
    const uint64_t raw = raw_len >= 0 ? static_cast<uint64_t>(raw_len) : 4 + body.size();
    // Bit 31 is the named flag, bits 24 to 30 the type and the low 24 bits the length; anything
    // above 24 bits is dropped.
    const uint32_t word = (named ? 0x80000000u : 0) | (static_cast<uint32_t>(type) & 0x7f) << 24 |
                          static_cast<uint32_t>(raw & 0xffffff);
    return pad(be32(word) + body);
}

std::string i32(std::string_view name, uint32_t v) {
    return attr(6, name, be32(v));
}

std::string i64(std::string_view name, uint64_t v) {
    return attr(5, name, be64(v));
}

std::string str(std::string_view name, std::string_view text) {
    std::string t(text);
    // The NUL is part of the payload, so the length field counts it.
    t.push_back('\0');
    return attr(4, name, t);
}

std::string data(std::string_view name, std::string_view bytes) {
    return attr(3, name, bytes);
}

std::string frame(uint8_t cmd, std::string_view body, uint8_t proto, int64_t root_len) {
    const uint64_t raw = root_len >= 0 ? static_cast<uint64_t>(root_len) : 4 + body.size();
    std::string out = "JT";
    out.push_back(static_cast<char>(proto));
    out.push_back(static_cast<char>(cmd));
    // Type 2 (table) with no named flag; the body is not padded here, since each attribute in it
    // already is.
    out += be32(2u << 24 | static_cast<uint32_t>(raw & 0xffffff));
    out.append(body);
    return out;
}

std::string reply_body(uint32_t eno, std::string_view text, std::string_view more) {
    return i32("errno", eno) + str("errno_str", text) + std::string(more);
}

bool read_request(ScriptPeer &peer, int fd, Request *out) {
    // The two magic bytes are read but not checked; the protocol and command bytes follow, then
    // the root word at offset 4.
    const std::string head = peer.read_exact(fd, 8);
    if (head.size() != 8) return false;
    out->proto = static_cast<uint8_t>(head[2]);
    out->cmd = static_cast<uint8_t>(head[3]);
    out->root = get_be32(head.substr(4));
    const uint32_t raw = out->root & 0xffffff;
    // The length rounded up to four, less the 4-byte header word: 13 gives 16 - 4 = 12 body bytes,
    // and anything below 4 gives none.
    const size_t body = raw < 4 ? 0 : ((raw + 3) & ~3u) - 4;
    out->body = peer.read_exact(fd, body);
    out->bytes = head + out->body;
    return true;
}

ScriptServer::ScriptServer(std::vector<Step> steps)
    : steps_(std::move(steps)), peer_([this](ScriptPeer &p, int fd) { serve(p, fd); }) {}

std::vector<Request> ScriptServer::requests() {
    // Copied under the lock because serve threads append while a test reads.
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void ScriptServer::serve(ScriptPeer &peer, int fd) {
    // Every connection walks the steps from the first, so a second connection is answered with
    // step 0 again.
    for (const Step &step : steps_) {
        Request req;
        if (!read_request(peer, fd, &req)) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(req);
        }
        // An empty answer writes nothing; a failed write ends the connection.
        if (!step.answer.empty() && !ScriptPeer::write_all(fd, step.answer)) return;
        if (step.after == Step::Close) return;
        // Hold leaves the loop and so, like running out of steps, reaches hold; Close returns
        // without it.
        if (step.after == Step::Hold) break;
    }
    peer.hold(fd);
}

}  // namespace jt_test::wire
