// Network adapters: MAC addresses as numbers, the machine id, and the host's IPv4 address.
#include "libpal/os/os_mac.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/hash/md5.h"
#include "libpal/os/sockaddr.h"
#include "libpal/string/str_safe.h"

namespace {

// Interfaces are listed from this directory, one entry per interface, each holding a "device"
// entry when it has a device and an "address" file with its MAC text.
constexpr const char *k_net_dir = "/sys/class/net";
// Addresses at or below this value are dropped by keep; the all-zero address 00:00:00:00:00:00
// packs to 0 and is skipped this way.
constexpr uint64_t k_min_mac = 0xffffff;
// SIOCGIFCONF is given room for this many records, so os_mac_get_all2 sees at most that many
// interfaces.
constexpr int k_ifconf_records = 16;
// Buffer size for the text pl_md5_str writes.
constexpr size_t k_md5_text_size = 33;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The address file of one interface: its first line, at most 63 bytes.
bool read_small_file(const std::string &path, char *buf, size_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte is held back for the NUL; a longer file is cut at size - 1 bytes, and an empty file
    // or read error gives false.
    const ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return true;
}

struct Iface {
    std::string name;
    bool physical;
};

using ArrayPtr = c_ptr<array_u64, array_u64_free>;

// Keeps a value when it is a usable address; false when the list could not grow.
bool keep(array_u64 *list, uint64_t mac) {
    // A dropped value still returns true, so callers stop only when the push itself fails.
    return mac <= k_min_mac || array_u64_push(list, mac) == 0;
}

const char *family_word(int family) {
    switch (family) {
        case AF_PACKET:
            return "AF_PACKET";
        case AF_INET:
            return "AF_INET";
        case AF_INET6:
            return "AF_INET6";
        default:
            return "???";
    }
}

// The numeric text of an IPv4 or IPv6 interface address; false (logged) when it fails.
bool numeric_host(const sockaddr *sa, char *host, size_t size) {
    // Only called with AF_INET or AF_INET6 addresses, so the length matches the structure behind
    // sa.
    const socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const int r =
        getnameinfo(sa, len, host, static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST);
    if (r != 0) {
        PL_LOG(LOG2_ERR, "pal", "getnameinfo() failed: %s\n", gai_strerror(r));
        return false;
    }
    return true;
}

}  // namespace

uint64_t os_mac_to_u64(const uint8_t *bytes, size_t count) {
    // Bytes are packed most significant first: 00:1a:2b:3c:4d:5e gives 0x001a2b3c4d5e. Counts
    // outside 6 to 8 give 0.
    if (bytes == nullptr || count < 6 || count > 8) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < count; ++i) v = (v << 8) | bytes[i];
    return v;
}

// Accepts exactly six two-digit hex groups joined by ':' and ended by NUL or a newline, as the
// sysfs address file ends. out is written only when the whole text parses, else -1.
int os_mac_parse(const char *text, uint8_t out[6]) {
    if (text == nullptr || out == nullptr) return -1;
    uint8_t bytes[6];
    for (int i = 0; i < 6; ++i) {
        const char *p = text + i * 3;
        const int hi = hex_digit(p[0]);
        // The second digit is not read when the first is bad, so a NUL inside the text stops the
        // scan before anything past it is read.
        const int lo = hi < 0 ? -1 : hex_digit(p[1]);
        if (lo < 0) return -1;
        const char sep = p[2];
        // A separator check on p[2] also stops the scan at a short text, since a NUL there fails
        // the ':' test.
        if (i < 5 ? sep != ':' : (sep != '\0' && sep != '\n')) return -1;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    memcpy(out, bytes, sizeof(bytes));
    return 0;
}

array_u64 *os_mac_detail::mac_get_all_from(const char *net_dir) {
    DIR *dir = opendir(net_dir);
    if (dir == nullptr) return nullptr;
    std::vector<Iface> ifaces;
    const std::string base = std::string(net_dir) + "/";
    while (const dirent *e = readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An interface counts as physical when it has a "device" entry; it is not followed, so a
        // link is enough.
        const bool physical = lstat((base + e->d_name + "/device").c_str(), &st) == 0;
        ifaces.push_back({e->d_name, physical});
    }
    closedir(dir);
    // Directory order follows creation and differs between boots; names and the presence
    // of a device do not.
    std::sort(ifaces.begin(), ifaces.end(), [](const Iface &a, const Iface &b) {
        // Physical interfaces first, then by name within each group: eth0 before lo when only eth0
        // has a device.
        return a.physical != b.physical ? a.physical : a.name < b.name;
    });
    ArrayPtr list(array_u64_new(0));
    if (!list) return nullptr;
    for (const Iface &i : ifaces) {
        char text[64];
        uint8_t bytes[6];
        // Interfaces whose address cannot be read or parsed are skipped rather than failing the
        // listing.
        if (!read_small_file(base + i.name + "/address", text, sizeof(text))) continue;
        if (os_mac_parse(text, bytes) != 0) continue;
        // A failed push discards the partial list and returns null, as does a missing directory or
        // a failed allocation.
        if (!keep(list.get(), os_mac_to_u64(bytes, sizeof(bytes)))) return nullptr;
    }
    return list.release();
}

array_u64 *os_mac_get_all() {
    return os_mac_detail::mac_get_all_from(k_net_dir);
}

uint64_t os_mac_get(int order) {
    ArrayPtr list(os_mac_get_all());
    if (!list || list->count == 0) return 0;
    // OS_MAC_ORDER_FOUND and any other order keep the listing's order; only ascending and
    // descending sort the list, the flag telling array_u64_sort which.
    if (order == OS_MAC_ORDER_ASC || order == OS_MAC_ORDER_DESC)
        array_u64_sort(list.get(), order == OS_MAC_ORDER_DESC);
    return list->items[0];
}

uint64_t os_mac_get_first() {
    return os_mac_get(OS_MAC_ORDER_FOUND);
}
uint64_t os_mac_get_min() {
    return os_mac_get(OS_MAC_ORDER_ASC);
}
uint64_t os_mac_get_max() {
    return os_mac_get(OS_MAC_ORDER_DESC);
}

const char *os_mac_get_first_str() {
    // The text is per thread and is overwritten by the next call on the same thread; lower-case
    // hex without leading zeros, so no address gives "0".
    thread_local char text[256];
    snprintf(text, sizeof(text), "%" PRIx64, os_mac_get_first());
    return text;
}

const char *os_machine_fingerprint(const char *text) {
    thread_local char out[k_md5_text_size];
    char mac_md5[k_md5_text_size];
    pl_md5_str(os_mac_get_first_str(), mac_md5);
    // Null text counts as empty; the result is the hash of text, a tab and the hash of the first
    // MAC's hex text, held per thread like the MAC text.
    const std::string joined = std::string(text != nullptr ? text : "") + "\t" + mac_md5;
    pl_md5_str(joined.c_str(), out);
    return out;
}

array_u64 *os_mac_get_all2() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return nullptr;
    struct SockClose {
        int fd;
        // Closes the socket on every return below.
        ~SockClose() { close(fd); }
    } guard{s};
    ifreq reqs[k_ifconf_records]{};
    ifconf conf{};
    conf.ifc_len = sizeof(reqs);
    conf.ifc_req = reqs;
    if (ioctl(s, SIOCGIFCONF, &conf) != 0) {
        PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "pal", "ioctl: SIOCGIFCONF error: ");
        return nullptr;
    }
    const int count = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    PL_LOG(LOG2_VERB, "pal", "interface num is intrface=%d\n", count);
    ArrayPtr list(array_u64_new(0));
    if (!list) return nullptr;
    // Records are walked from the last to the first.
    for (int i = count - 1; i >= 0; --i) {
        // The same record is passed to each ioctl and each overwrites its address union, so the
        // IPv4 address is printed before SIOCGIFHWADDR replaces it.
        ifreq &r = reqs[i];
        PL_LOG(LOG2_VERB, "pal", "net device %s\n", r.ifr_name);
        if (ioctl(s, SIOCGIFFLAGS, &r) != 0) {
            PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "pal", "ioctl %s SIOCGIFFLAGS error: ", r.ifr_name);
            continue;
        }
        if (!(r.ifr_flags & IFF_UP)) {
            PL_LOG(LOG2_VERB, "pal", "interface status is DOWN\n");
            continue;
        }
        PL_LOG(LOG2_VERB, "pal", "interface status is UP\n");
        // An up interface without an IPv4 address is skipped, so its MAC is not listed.
        if (ioctl(s, SIOCGIFADDR, &r) != 0) {
            PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "pal", "ioctl %s SIOCGIFADDR error: ", r.ifr_name);
            continue;
        }
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&r.ifr_addr)->sin_addr, ip,
                  sizeof(ip));
        PL_LOG(LOG2_VERB, "pal", "ip=%s\n", ip);
        if (ioctl(s, SIOCGIFHWADDR, &r) != 0) {
            PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "pal", "ioctl %s SIOCGIFHWADDR error: ", r.ifr_name);
            continue;
        }
        const auto *hw = reinterpret_cast<const uint8_t *>(r.ifr_hwaddr.sa_data);
        PL_LOG(LOG2_VERB, "pal", "%02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3],
               hw[4], hw[5]);
        if (!keep(list.get(), os_mac_to_u64(hw, 6))) return nullptr;
    }
    return list.release();
}

int os_mac_detail::active_ip_from(const ifaddrs *list, char *out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    // out is emptied first, so a -1 result leaves an empty string.
    out[0] = '\0';
    for (const ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char host[NI_MAXHOST];
        if (!numeric_host(i->ifa_addr, host, sizeof(host))) continue;
        if (strcmp(host, "127.0.0.1") != 0 && os_ipaddr_is_ipv4_cstr(host)) {
            str_lcpy(out, host, size);
            return 0;
        }
    }
    return -1;
}

int os_adapter_get_active_ip(char *out, size_t size) {
    // getifaddrs failing leaves out empty and returns -1; otherwise the search decides.
    if (out != nullptr && size > 0) out[0] = '\0';
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pal", "getifaddrs error: ");
        return -1;
    }
    c_ptr<ifaddrs, freeifaddrs> list(raw);
    return os_mac_detail::active_ip_from(list.get(), out, size);
}

int os_adapter_get_ip(char *out, size_t size) {
    return os_adapter_get_active_ip(out, size);
}

int os_adapter_show() {
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pal", "getifaddrs error: ");
        return -1;
    }
    c_ptr<ifaddrs, freeifaddrs> list(raw);
    for (const ifaddrs *i = list.get(); i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        const int family = i->ifa_addr->sa_family;
        printf("%-8s %s (%d)\n", i->ifa_name, family_word(family), family);
        if (family != AF_INET && family != AF_INET6) continue;
        char host[NI_MAXHOST];
        if (numeric_host(i->ifa_addr, host, sizeof(host))) printf("\t\taddress: <%s>\n", host);
    }
    fflush(stdout);
    return 0;
}
