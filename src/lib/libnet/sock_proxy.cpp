// Proxy handshakes: HTTP CONNECT, SOCKS4/4a and SOCKS5 over a fresh TCP connection.
#include "libnet/sock_proxy.h"

#include <arpa/inet.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/net_log.h"
#include "libnet/sock_cli.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/sockaddr.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_mask.h"

namespace {

// Upper bound for an HTTP CONNECT request, which is rejected at 4096 bytes or more, and for a
// SOCKS4 request, which is rejected only above 4096 bytes.
constexpr size_t k_request_size = 4096;
// A proxy that never ends its reply header must not hold the connect for ever: each byte
// waits at most the connect time-out, and the header may not grow past this.
constexpr size_t k_http_header_max = 16384;
// SOCKS5 carries user name, password and host name behind one length byte each.
constexpr size_t k_socks5_text_max = 255;
// The SOCKS4 reply code for a granted request; the second byte of the proxy's 8-byte reply must
// equal it.
constexpr uint8_t k_socks4_granted = 90;

// Hands the text through "%s", so a '%' in it is never read as a format directive; returning false
// lets callers write "return fail(...)".
bool fail(pl_error *errp, int32_t code, const char *text) {
    ERRP_SET(errp, code, "%s", text);
    return false;
}

// A short write counts as a failure just like an error, because nothing here retries the rest of
// the buffer.
bool send_all(net_chan *ch, const void *data, size_t len, pl_error *errp) {
    if (net_write(ch, data, len) == static_cast<long>(len)) return true;
    return fail(errp, VERR_GENERAL_FAILURE, "proxy send error");
}

// Sets no error record; each caller chooses its own message.
bool read_exact(net_chan *ch, void *buf, size_t len) {
    return net_read(ch, buf, len) == static_cast<long>(len);
}

// The unsigned cast keeps bytes from 0x80 up from turning negative, so UTF-8 text passes while
// space, tab, CR, LF, the other controls and DEL are caught; for example "a b" returns true.
bool has_control_or_blank(const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) return true;
    }
    return false;
}

// Reads the rest of the reply header one byte at a time, so that not one byte of the
// target's data is taken: up to an empty line (CR LF CR LF, or a bare LF right after a
// completed line).
bool http_skip_header(net_chan *ch, pl_error *errp) {
    // Trace of "OK\r\n\r\n": 'O' and 'K' keep lines at 0, the first CR LF makes it 1 and the
    // second makes it 2, which ends the header. For "OK\r\n\n" the bare LF arrives with lines at 1
    // and ends it too, but "OK\n\n" never ends, because a bare LF with lines at 0 only resets the
    // count.
    int lines = 0;  // completed lines with nothing between them
    bool cr = false;
    // n counts every byte, CRs included, so the header ends within 16384 reads, each bounded by
    // the channel's read time-out.
    for (size_t n = 0; n < k_http_header_max; ++n) {
        char c;
        if (net_read(ch, &c, 1) <= 0)
            return fail(errp, VERR_GENERAL_FAILURE, "proxy read return error");
        if (c == '\r') {
            cr = true;
            continue;
        }
        if (c == '\n' && cr) {
            if (++lines == 2) return true;
        } else if (c == '\n' && lines > 0) {
            return true;
        } else {
            // Any other byte, including one that follows a lone CR, starts a fresh line; cr is
            // cleared just below.
            lines = 0;
        }
        cr = false;
    }
    NET_LOG(LOG2_DBG, "proxy header longer than %zu bytes\n", k_http_header_max);
    return fail(errp, VERR_GENERAL_FAILURE, "proxy read return error");
}

// Example: host "::1" and port 443 give the target "[::1]:443", which appears both in the request
// line and in the Host header.
bool http_connect(net_chan *ch, const char *host, uint16_t port, const proxy_conf *p,
                  pl_error *errp) {
    // The host goes into the request line: no blank or line break may change the request.
    if (host[0] == '\0' || has_control_or_blank(host)) {
        return fail(errp, VERR_INVALID_PARAMETER, "proxy target host invalid");
    }
    // IPv6 addresses go in brackets.
    std::string target;
    const bool v6 = str_is_ipv6_like(host) != 0;
    if (v6) target += '[';
    target += host;
    if (v6) target += ']';
    target += ':';
    target += std::to_string(port);
    std::string req = "CONNECT ";
    req.append(target).append(" HTTP/1.1\r\nHost: ").append(target).append("\r\n");
    // A copy of the request in which the credentials are masked; only this copy is logged.
    std::string shown = req;
    // Credentials are sent only when a user name is set; an empty password still gives "user:"
    // before encoding.
    if (p->user[0] != '\0') {
        std::string cred = p->user;
        cred.append(":").append(p->pwd);
        std::unique_ptr<char, decltype(&os_free)> b64(
            str_base64_encode_alloc(cred.data(), cred.size()), os_free);
        if (!b64) return fail(errp, VERR_NO_MEMORY, "proxy send error");
        req.append("Proxy-Authorization: Basic ").append(b64.get()).append("\r\n");
        shown.append("Proxy-Authorization: Basic ").append(STR_MASK_VALUE).append("\r\n");
    }
    req += "\r\n";
    shown += "\r\n";
    // Checked after the closing blank line has been added, so the whole request, credentials
    // included, must stay below 4096 bytes.
    if (req.size() >= k_request_size) {
        return fail(errp, VERR_INVALID_PARAMETER, "proxy request too long");
    }
    NET_LOG(LOG2_VERB, "[%s]\n", shown.c_str());
    if (!send_all(ch, req.data(), req.size(), errp)) return false;

    // 12 bytes hold "HTTP/1.1 200", which puts the first status digit at index 9; the 13th byte
    // stays 0 so status is terminated for logging.
    char status[13] = {};
    const long n = net_read(ch, status, 12);
    NET_LOG(LOG2_VERB, "ret=%ld\n", n);
    if (n != 12) {
        NET_LOG(LOG2_DBG, "net_read ret=%ld !=12 error\n", n);
        return fail(errp, VERR_GENERAL_FAILURE, "proxy recv len error");
    }
    const bool http = strncmp(status, "HTTP/", 5) == 0;
    // Every 2xx status is accepted. A 4xx, such as 407, is reported as a credential error, and
    // anything else, or a reply that is not HTTP, as a generic read error.
    if (!http || status[9] != '2') {
        NET_LOG(LOG2_DBG, "net_read [%.11s] buf[9]=%c !=2 error\n", status, status[9]);
        return fail(
            errp, VERR_GENERAL_FAILURE,
            http && status[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
    }
    NET_LOG(LOG2_VERB, "read last...\n");
    // The rest of the status line counts as the first header line, so an empty reason and a blank
    // line right after the status code still end the header.
    if (!http_skip_header(ch, errp)) return false;
    NET_LOG(LOG2_DBG, "proxy init ok!!\n");
    return true;
}

bool socks4_connect(net_chan *ch, const char *host, uint16_t port, const proxy_conf *p,
                    pl_error *errp) {
    os_ipaddr addr{};
    // The name is resolved here on the client; the call must return exactly 1.
    if (os_addrinfo_addr(host, &addr) != 1) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s error", host);
        return false;
    }
    if (str_is_ipv6_like(host) || os_ipaddr_family(&addr) != OS_IPADDR_IPV4) {
        return fail(errp, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    }
    uint32_t ip;
    memcpy(&ip, &addr.u.ipv4.addr, 4);
    // 255.255.255.255 asks the proxy to resolve the name itself (SOCKS4a).
    const bool socks4a = ip == 0xffffffffu;
    const size_t user_len = strlen(p->user);
    // 8 fixed bytes (version, command, port, IPv4 address), the user name and its NUL, and for
    // SOCKS4a the host and its NUL. Example: user "abc" and a 5-byte host give 8+3+1+6 = 18.
    const size_t len = 8 + user_len + 1 + (socks4a ? strlen(host) + 1 : 0);
    if (len > k_request_size) return fail(errp, VERR_INVALID_PARAMETER, "proxy request too long");
    // Zero-filled, so both NUL terminators are already in place and only the texts are copied in.
    std::string req(len, '\0');
    req[0] = 4;
    req[1] = 1;
    // The port is written big-endian: 443 becomes the bytes 0x01 0xBB.
    req[2] = static_cast<char>(port >> 8);
    req[3] = static_cast<char>(port & 0xff);
    if (socks4a) {
        NET_LOG(LOG2_VERB, "use socks4a\n");
        ip = htonl(1);
    }
    NET_LOG(LOG2_VERB, "hostaddr=%x\n", ntohl(ip));
    memcpy(&req[4], &ip, 4);
    memcpy(&req[8], p->user, user_len);
    if (socks4a) memcpy(&req[8 + user_len + 1], host, strlen(host));
    if (!send_all(ch, req.data(), req.size(), errp)) return false;
    uint8_t reply[8] = {};
    const long n = net_read(ch, reply, sizeof(reply));
    // Only the first two reply bytes are checked; the remaining six are read so that they leave
    // the stream.
    if (n != 8 || reply[0] != 0 || reply[1] != k_socks4_granted) {
        NET_LOG(LOG2_DBG, "ret=%ld error\n", n);
        return fail(errp, VERR_GENERAL_FAILURE, "proxy read return error");
    }
    return true;
}

// Indexed by the SOCKS5 reply code: 0, which is success, has no text, and codes from 9 up give
// null through the bounds check.
const char *socks5_rep_text(uint8_t rep) {
    static constexpr const char *k_texts[] = {
        nullptr,
        "General SOCKS server failure!",
        "Connection not allowed by ruleset!",
        "Network unreachable!",
        "Host unreachable!",
        "Connection refused!",
        "TTL (packet time to live) expired!",
        "SOCKS Command not supported!",
        "Address type not supported!",
    };
    return rep < std::size(k_texts) ? k_texts[rep] : nullptr;
}

// Writes a length byte and then the text; the cast keeps only the low 8 bits, so callers must have
// checked k_socks5_text_max.
void put_text(std::string &out, const char *text) {
    out += static_cast<char>(strlen(text));
    out += text;
}

bool socks5_connect(net_chan *ch, const char *host, uint16_t port, const proxy_conf *p,
                    pl_error *errp) {
    const bool auth = p->user[0] != '\0';
    os_ipv4 v4{};
    os_ipv6 v6{};
    const bool is_v4 = os_ipv4_cstr_set(&v4, host) == 1 && v4.addr != 0xffffffffu;
    const bool is_v6 = !is_v4 && str_is_ipv6_like(host) && os_ipv6_cstr_set(&v6, host) == 1;
    // One length byte each: a longer text would desynchronise the exchange.
    if (auth && (strlen(p->user) > k_socks5_text_max || strlen(p->pwd) > k_socks5_text_max)) {
        return fail(errp, VERR_INVALID_PARAMETER,
                    "SOCKS5 user name or password longer than 255 bytes");
    }
    if (!is_v4 && !is_v6 && (host[0] == '\0' || strlen(host) > k_socks5_text_max)) {
        return fail(errp, VERR_INVALID_PARAMETER,
                    "SOCKS5 host name empty or longer than 255 bytes");
    }

    // Version 5, the method count, then method 0 (no authentication) and method 2 (user name and
    // password). Without a user only the first three bytes are sent, so only method 0 is offered;
    // with one, the bytes are 05 02 00 02.
    const uint8_t greeting[] = {5, static_cast<uint8_t>(auth ? 2 : 1), 0, 2};
    if (!send_all(ch, greeting, auth ? 4 : 3, errp)) return false;
    uint8_t reply[4] = {};
    long n = net_read(ch, reply, 2);
    // Only the methods offered may be chosen.
    const bool offered = reply[1] == 0 || (auth && reply[1] == 2);
    if (n < 2 || reply[0] != 5 || !offered) {
        NET_LOG(LOG2_DBG, "nrbytes=%ld buf[0]=0x%x buf[1]=0x%x error\n", n, reply[0], reply[1]);
        return fail(errp, VERR_INVALID_PARAMETER, "Proxy read return error");
    }
    if (reply[1] == 2) {
        // The user name and password sub-negotiation starts with version byte 1; its 2-byte reply
        // needs a status of 0.
        std::string login(1, '\1');
        put_text(login, p->user);
        put_text(login, p->pwd);
        if (!send_all(ch, login.data(), login.size(), errp)) return false;
        if (!read_exact(ch, reply, 2) || reply[1] != 0) {
            return fail(errp, VERR_INVALID_PARAMETER, "Proxy password or user name error");
        }
    }

    // Version 5, command 1 (connect) and a reserved 0, followed by the address type. Example: the
    // name "ab.cd" with port 443 gives 05 01 00 03 05 'a' 'b' '.' 'c' 'd' 01 BB.
    std::string req = {5, 1, 0};
    if (is_v4) {
        req += '\1';
        req.append(reinterpret_cast<const char *>(&v4.addr), 4);
    } else if (is_v6) {
        req += '\4';
        req.append(reinterpret_cast<const char *>(v6.addr), 16);
    } else {
        req += '\3';
        put_text(req, host);
    }
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    if (!send_all(ch, req.data(), req.size(), errp)) return false;

    // Cleared so that a short read cannot leave bytes from the login reply behind for the checks
    // below.
    memset(reply, 0, sizeof(reply));
    n = net_read(ch, reply, 4);
    if (n == 4 && reply[0] == 5 && reply[1] == 0) {
        // The bound address and port follow; they must be taken off the stream.
        size_t rest;
        uint8_t name_len = 0;
        // What remains after the 4-byte header is the address plus a 2-byte port: 4+2 for IPv4,
        // 16+2 for IPv6, and for a name its length byte and then length+2.
        switch (reply[3]) {
            case 1:
                rest = 6;
                break;
            case 4:
                rest = 18;
                break;
            case 3:
                if (!read_exact(ch, &name_len, 1))
                    return fail(errp, VERR_GENERAL_FAILURE, "proxy read return error");
                rest = name_len + 2u;
                break;
            default:
                return fail(errp, VERR_GENERAL_FAILURE, "Address type not supported!");
        }
        // Large enough for the longest name reply, 255+2 bytes.
        uint8_t bound[257 + 2];
        if (!read_exact(ch, bound, rest))
            return fail(errp, VERR_GENERAL_FAILURE, "proxy read return error");
        return true;
    }
    // A well-formed reply with a known code gets that code's text; any other reply gives the
    // generic message with its second byte, for example "proxy unkown error: 9".
    if (const char *text = n == 4 && reply[0] == 5 ? socks5_rep_text(reply[1]) : nullptr) {
        return fail(errp, VERR_GENERAL_FAILURE, text);
    }
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy unkown error: %d", reply[1]);
    return false;
}

}  // namespace

os_socket proxy_tcp_connect(const char *host, uint16_t port, const net_open_opts *opts,
                            pl_error *errp) {
    NET_LOG(LOG2_VERB, "==>\n");
    if (host == nullptr || opts == nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "no target or options");
        return nullptr;
    }
    const proxy_conf &p = opts->proxy;
    // The proxy port is checked as an int before it is narrowed to 16 bits.
    if (p.port < 1 || p.port > 65535) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port %d invalid", p.port);
        return nullptr;
    }
    os_socket s = sock_tcp_connect(p.ip, static_cast<uint16_t>(p.port), opts, errp);
    if (s == nullptr) {
        NET_LOG(LOG2_DBG, "connect proxy server %s:%d failed\n", p.ip, p.port);
        return nullptr;
    }
    NET_LOG(LOG2_DBG, "connect proxy ip=%s port=%d ok!\n", p.ip, p.port);
    // The handshake has no stop hook: each of its reads ends after the connect time-out.
    auto ch = std::make_unique<net_chan>();
    ch->type = NET_TCP_TYPE;
    ch->handle = s;
    // The handshake's reads use the connect time-out as their bound.
    ch->read_timeout = opts->connect_timeout;
    if (proxy_handshake(ch.get(), host, port, &p, errp) != 0) {
        // On any handshake failure the proxy socket is closed here, so the caller receives either
        // a tunnel or null.
        sock_close(s);
        return nullptr;
    }
    return s;
}

int proxy_handshake(net_chan *ch, const char *host, uint16_t port, const proxy_conf *p,
                    pl_error *errp) {
    bool ok;
    // An unknown proxy kind sends nothing and fails.
    switch (p->id) {
        case PROXY_HTTP:
            ok = http_connect(ch, host, port, p, errp);
            break;
        case PROXY_SOCKS4:
            ok = socks4_connect(ch, host, port, p, errp);
            break;
        case PROXY_SOCKS5:
            ok = socks5_connect(ch, host, port, p, errp);
            break;
        default:
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported proxy type=%d", p->id);
            ok = false;
    }
    return ok ? 0 : -1;
}
