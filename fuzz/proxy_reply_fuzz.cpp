// Fuzzing harness of the proxy handshakes: any bytes as what an HTTP, SOCKS4 or SOCKS5 proxy
// answers, read by the client's handshake over a local socket pair. The first byte chooses
// the proxy's kind, whether it asks for a login and the target; the rest is the answer, after
// which the proxy's side ends its stream.
//
// A proxy's answer is outside input: no bytes may crash the handshake or make it read past
// what it was sent, and a handshake succeeds only on an answer that grants the connection.
#include <cstdint>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/proxy_conf.h"
#include "libnet/sock_proxy.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/posix/os_socket.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Targets the handshakes accept without a name lookup (SOCKS4 resolves names itself).
constexpr const char *k_hosts[] = {"127.0.0.1", "::1", "255.255.255.255", "target.example"};
// What the target sends first, after the proxy's answer.
constexpr char k_mark[] = "\x01TARGET\x02";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int quiet = log2_set_level(nullptr, -1);
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t how = data[0];
    proxy_conf p{};
    p.id = PROXY_HTTP + how % 3;
    p.port = 3128;
    strcpy(p.ip, "127.0.0.1");
    if (how & 4) {
        strcpy(p.user, "user");
        strcpy(p.pwd, "secret");
    }
    const char *host = k_hosts[(how >> 3) % 4];
    // SOCKS4 would look the name up.
    if (p.id == PROXY_SOCKS4 && host == k_hosts[3]) host = k_hosts[0];

    os_socket pair[2];
    check(os_socket_pair(OS_SOCKET_STREAM, pair) == 1);
    std::string answer(reinterpret_cast<const char *>(data + 1), size - 1);
    answer.append(k_mark, sizeof(k_mark) - 1);
    // The answer fits the socket's buffer; then the proxy's side ends its stream, so that
    // every read returns at once.
    check(os_socket_send(pair[1], answer.data(), answer.size()) ==
          static_cast<long>(answer.size()));
    os_socket_kill(pair[1], 1);

    net_chan ch{};
    ch.type = NET_TCP_TYPE;
    ch.handle = pair[0];
    ch.read_timeout = 1000;
    pl_error err{};
    if (proxy_handshake(&ch, host, 443, &p, &err) == 0) {
        const auto *a = reinterpret_cast<const uint8_t *>(answer.data());
        switch (p.id) {
            case PROXY_HTTP:
                check(answer.compare(0, 5, "HTTP/") == 0 && answer[9] == '2');
                break;
            case PROXY_SOCKS4:
                check(a[0] == 0 && a[1] == 90);
                break;
            default:
                check(a[0] == 5 && (a[1] == 0 || (a[1] == 2 && (how & 4) != 0)));
                break;
        }
        char rest[sizeof(k_mark)];
        (void)net_read(&ch, rest, sizeof(rest));
    }
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
    return 0;
}
