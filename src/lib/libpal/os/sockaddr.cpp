// Network address records: parsing, text forms, tests and family conversions.
#include "libpal/os/sockaddr.h"

#include <net/if.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libpal/os/os_assert.h"

namespace {

using ipv4_bytes = std::array<uint8_t, 4>;

// The four bytes in the order stored in addr; parsing fills and printing reads them first byte
// first.
ipv4_bytes v4_bytes(const os_ipv4 &a) {
    ipv4_bytes b;
    memcpy(b.data(), &a.addr, 4);
    return b;
}

os_ipv4 v4_from(const ipv4_bytes &b) {
    os_ipv4 a;
    memcpy(&a.addr, b.data(), 4);
    return a;
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// -1 for a non-digit lets the group loop stop at the first character that is not hex.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Dotted decimal. Returns false on any fault; *done receives the numbers completed so far.
bool parse_ipv4(std::string_view text, ipv4_bytes *done) {
    ipv4_bytes b{};
    size_t idx = 0;
    unsigned cur = 0;
    bool ok = true;
    for (char c : text) {
        if (is_digit(c)) {
            cur = cur * 10 + static_cast<unsigned>(c - '0');
            if (cur > 255) {
                ok = false;
                break;
            }
        } else if (c == '.') {
            b[idx] = static_cast<uint8_t>(cur);
            if (++idx > 3) {
                ok = false;
                break;
            }
            cur = 0;
        } else {
            ok = false;
            break;
        }
    }
    // Exactly three dots are needed: "1.2.3" ends with idx 2 and fails.
    if (ok && idx == 3) {
        b[idx] = static_cast<uint8_t>(cur);
    } else {
        ok = false;
    }
    *done = b;
    return ok;
}

// Builds the IPv4-mapped form ::ffff:a.b.c.d; the scope id is cleared because such an address has
// none.
void set_mapped(os_ipv6 *v6, const os_ipv4 &v4) {
    v6->scope_id = 0;
    memset(v6->addr, 0, 10);
    v6->addr[10] = 0xff;
    v6->addr[11] = 0xff;
    memcpy(v6->addr + 12, &v4.addr, 4);
}

// True for ten zero bytes followed by two 0xff bytes, whatever the last four hold.
bool is_mapped(const os_ipv6 &v6) {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(v6.addr, prefix, sizeof(prefix)) == 0;
}

// Only link-local unicast and multicast addresses have a scope id that counts for text and
// equality.
bool has_scope(const os_ipv6 &v6) {
    return os_ipv6_is_linklocal(&v6) || os_ipv6_is_mc_linklocal(&v6);
}

// Only text is folded to lower case, so prefix must be written in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Zone after '%': decimal digits are the scope id itself, anything else names an interface.
bool parse_zone(std::string_view zone, uint32_t *scope) {
    // An empty zone, as in "fe80::1%", is rejected.
    if (zone.empty()) return false;
    bool digits = true;
    for (char c : zone) digits = digits && is_digit(c);
    if (digits) {
        // Accumulated in 64 bits so a value above UINT32_MAX is caught before it wraps.
        uint64_t v = 0;
        for (char c : zone) {
            v = v * 10 + static_cast<unsigned>(c - '0');
            if (v > UINT32_MAX) return false;
        }
        *scope = static_cast<uint32_t>(v);
        return true;
    }
    // The name plus its terminator must fit IF_NAMESIZE.
    if (zone.size() >= IF_NAMESIZE) return false;
    char name[IF_NAMESIZE] = {};
    memcpy(name, zone.data(), zone.size());
    // An unknown interface gives index 0 and is rejected. Example: "%lo" becomes the loopback
    // interface's index.
    unsigned idx = if_nametoindex(name);
    if (idx == 0) return false;
    *scope = idx;
    return true;
}

bool parse_ipv6(std::string_view text, os_ipv6 *res) {
    ipv4_bytes b4;
    // "::ffff:" matches in any letter case; the address gets no scope.
    if (starts_with_nocase(text, "::ffff:") && parse_ipv4(text.substr(7), &b4)) {
        set_mapped(res, v4_from(b4));
        return true;
    }
    // "::a.b.c.d" puts the four bytes at the end of an otherwise zero address; "::1" is no IPv4
    // text and falls through to the general parser.
    if (text.starts_with("::") && parse_ipv4(text.substr(2), &b4)) {
        os_ipv6_clear(res);
        memcpy(res->addr + 12, b4.data(), 4);
        return true;
    }

    std::array<uint16_t, 8> groups{};
    int n = 0;
    int gap = -1;  // index of the group that "::" stands before
    size_t p = 0;
    // Positions past the end read as '\0', so the lookaheads below never leave text; an embedded
    // NUL also ends the parse.
    auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };

    // A leading ':' is accepted only as "::", and ":::" is rejected.
    if (at(0) == ':') {
        if (at(1) != ':') return false;
        gap = 0;
        p = 2;
        if (at(p) == ':') return false;
    }
    while (at(p) != '\0' && at(p) != '%') {
        unsigned v = 0;
        int digits = 0;
        // Each group is one to four hex digits; a fifth digit fails.
        for (int h; (h = hex_value(at(p))) >= 0; ++p) {
            if (++digits > 4) return false;
            v = v * 16 + static_cast<unsigned>(h);
        }
        // A ninth group fails before it is stored, so groups never overflows.
        if (digits == 0 || n == 8) return false;
        groups[n++] = static_cast<uint16_t>(v);
        const char c = at(p);
        if (c == ':') {
            // A second "::" fails; gap records how many groups came before it.
            if (at(p + 1) == ':') {
                if (gap >= 0) return false;
                gap = n;
                p += 2;
                if (at(p) == ':') return false;
            } else {
                ++p;
                // A single ':' must be followed by a digit, so a trailing ':' fails.
                if (hex_value(at(p)) < 0) return false;
            }
        } else if (c != '\0' && c != '%') {
            return false;
        }
    }
    // Without "::" all eight groups are needed; with it at most seven, since "::" stands for at
    // least one zero group.
    if (gap < 0 ? n != 8 : n > 7) return false;

    uint32_t scope = 0;
    // Only a zone may follow the groups; without one the scope stays 0.
    if (at(p) == '%' && !parse_zone(text.substr(p + 1), &scope)) return false;

    std::array<uint16_t, 8> full{};
    if (gap < 0) {
        full = groups;
    } else {
        // Groups before the gap stay in front, those after it move to the end, the middle stays
        // zero. Example: "fe80::1:2%3" gives groups fe80, 1, 2 with gap 1, so full is
        // fe80,0,0,0,0,0,1,2 and scope 3.
        for (int i = 0; i < gap; ++i) full[i] = groups[i];
        const int tail = n - gap;
        for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
    }
    res->scope_id = scope;
    // Each group is stored high byte first.
    for (int i = 0; i < 8; ++i) {
        res->addr[2 * i] = static_cast<uint8_t>(full[i] >> 8);
        res->addr[2 * i + 1] = static_cast<uint8_t>(full[i] & 0xff);
    }
    return true;
}

// One byte of the path field is kept for the terminator.
constexpr size_t UNIX_PATH_MAX_LEN = sizeof(os_unixaddr::path) - 1;

// The tag packs the family in its family bits and OS_IPADDR_SET when an address is present.
uint8_t family_of(const os_ipaddr *a) {
    return a->tag & OS_IPADDR_FAMILY_MASK;
}
bool is_set(const os_ipaddr *a) {
    return (a->tag & OS_IPADDR_SET) != 0;
}

}  // namespace

// IPv4 ----------------------------------------------------------------------------------

void os_ipv4_clear(os_ipv4 *a) {
    PL_CHK_ASSERT_VOID(a);
    a->addr = 0;
}

int os_ipv4_is_any(const os_ipv4 *a) {
    PL_CHK_ASSERT(a, 0);
    return a->addr == 0;
}

int os_ipv4_is_loopback(const os_ipv4 *a) {
    PL_CHK_ASSERT(a, 0);
    return v4_bytes(*a) == ipv4_bytes{127, 0, 0, 1};
}

int os_ipv4_is_equal(const os_ipv4 *a, const os_ipv4 *b) {
    PL_CHK_ASSERT(a && b, 0);
    return a->addr == b->addr;
}

char *os_ipv4_cstr(const os_ipv4 *a, char *out, size_t size) {
    PL_CHK_ASSERT(a && out, nullptr);
    // A short buffer gives nullptr instead of a truncated text.
    PL_CHK_ASSERT(size >= OS_IPV4_CSTR_MAXN, nullptr);
    const ipv4_bytes b = v4_bytes(*a);
    snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return out;
}

int os_ipv4_cstr_set(os_ipv4 *out, const char *text) {
    PL_CHK_ASSERT(text, 0);
    ipv4_bytes b;
    const bool ok = parse_ipv4(text, &b);
    // out may be null to only check the text; when given, it receives the parsed bytes even when
    // the result is 0.
    if (out) *out = v4_from(b);
    return ok ? 1 : 0;
}

int os_ipv4_same_net(const char *a, const char *mask, const char *b) {
    PL_CHK_ASSERT(a && mask && b, -1);
    os_ipv4 va, vm, vb;
    if (!os_ipv4_cstr_set(&va, a) || !os_ipv4_cstr_set(&vm, mask) || !os_ipv4_cstr_set(&vb, b))
        return -1;
    // Masking the stored words works whatever their byte order, since all three are stored alike.
    return (va.addr & vm.addr) == (vb.addr & vm.addr) ? 1 : 0;
}

// IPv6 ----------------------------------------------------------------------------------

void os_ipv6_clear(os_ipv6 *a) {
    PL_CHK_ASSERT_VOID(a);
    // The scope id is cleared along with the bytes.
    memset(a, 0, sizeof(*a));
}

int os_ipv6_is_any(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    static constexpr uint8_t zero[16] = {};
    return memcmp(a->addr, zero, 16) == 0;
}

int os_ipv6_is_loopback(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(a->addr, one, 16) == 0;
}

int os_ipv6_is_linklocal(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    // fe80::/10: first byte fe and the top two bits of the second 10.
    return a->addr[0] == 0xfe && (a->addr[1] & 0xc0) == 0x80;
}

int os_ipv6_is_sitelocal(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    // fec0::/10: first byte fe and the top two bits of the second both set.
    return a->addr[0] == 0xfe && a->addr[1] >= 0xc0;
}

int os_ipv6_is_multicast(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    return a->addr[0] == 0xff;
}

int os_ipv6_is_mc_linklocal(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    // Multicast with scope nibble 2, as in ff02::1.
    return a->addr[0] == 0xff && (a->addr[1] & 0x0f) == 0x02;
}

int os_ipv6_is_equal(const os_ipv6 *a, const os_ipv6 *b) {
    PL_CHK_ASSERT(a && b, 0);
    if (memcmp(a->addr, b->addr, 16) != 0) return 0;
    // The scope id matters only for scoped addresses; both sides have the same bytes here, so both
    // are scoped or neither is.
    return !has_scope(*a) || a->scope_id == b->scope_id;
}

char *os_ipv6_cstr(const os_ipv6 *a, char *out, size_t size) {
    PL_CHK_ASSERT(a && out, nullptr);
    PL_CHK_ASSERT(size >= OS_IPV6_CSTR_MAXN, nullptr);
    unsigned g[8];
    // Printed uncompressed, four hex digits per group, e.g.
    // 0000:0000:0000:0000:0000:0000:0000:0001 for ::1; a scoped address adds its id in decimal
    // after '%'.
    for (int i = 0; i < 8; ++i) g[i] = (unsigned{a->addr[2 * i]} << 8) | a->addr[2 * i + 1];
    char scope[16] = "";
    if (has_scope(*a)) snprintf(scope, sizeof(scope), "%%%u", a->scope_id);
    snprintf(out, size, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", g[0], g[1], g[2], g[3], g[4],
             g[5], g[6], g[7], scope);
    return out;
}

int os_ipv6_cstr_set(os_ipv6 *out, const char *text) {
    PL_CHK_ASSERT(text, 0);
    // Parsed into a local record so out keeps its value on failure; out may be null to only check
    // the text.
    os_ipv6 v6{};
    if (!parse_ipv6(text, &v6)) return 0;
    if (out) *out = v6;
    return 1;
}

// Unix addresses ------------------------------------------------------------------------

void os_unixaddr_clear(os_unixaddr *a) {
    PL_CHK_ASSERT_VOID(a);
    memset(a->path, 0, sizeof(a->path));
}

int os_unixaddr_is_abstract(const os_unixaddr *a) {
    PL_CHK_ASSERT(a, 0);
    return a->abstract != 0;
}

int os_unixaddr_is_equal(const os_unixaddr *a, const os_unixaddr *b) {
    PL_CHK_ASSERT(a && b, 0);
    // Compares the path field only, up to its full size.
    return strncmp(a->path, b->path, sizeof(a->path)) == 0;
}

char *os_unixaddr_cstr(const os_unixaddr *a, char *out, size_t size) {
    PL_CHK_ASSERT(a && out, nullptr);
    PL_CHK_ASSERT(size >= OS_UNIXADDR_CSTR_MAXN, nullptr);
    // The path may fill the field without terminator, so its length is bounded by the field size.
    snprintf(out, size, "%.*s", static_cast<int>(strnlen(a->path, sizeof(a->path))), a->path);
    return out;
}

int os_unixaddr_cstr_set(os_unixaddr *a, const char *text, int abstract) {
    PL_CHK_ASSERT(a && text, 0);
    const size_t len = strlen(text);
    // A too-long text is still stored, cut to UNIX_PATH_MAX_LEN bytes, but the result is 0.
    const size_t n = len < UNIX_PATH_MAX_LEN ? len : UNIX_PATH_MAX_LEN;
    a->abstract = abstract ? 1 : 0;
    // Zeroed first so bytes of an older, longer path do not stay behind the terminator.
    memset(a->path, 0, sizeof(a->path));
    memcpy(a->path, text, n);
    return len <= UNIX_PATH_MAX_LEN ? 1 : 0;
}

// Tagged records ------------------------------------------------------------------------

void os_ipaddr_clear(os_ipaddr *a) {
    PL_CHK_ASSERT_VOID(a);
    // The union is left as it is; with no family and no set flag the record reads as empty.
    a->tag = 0;
    a->port = 0;
}

void os_ipaddr_ip_clear(os_ipaddr *a) {
    PL_CHK_ASSERT_VOID(a);
    a->tag &= OS_IPADDR_FAMILY_MASK;
}

int os_ipaddr_ip_is_empty(const os_ipaddr *a) {
    // A null record counts as empty.
    PL_CHK_ASSERT(a, 1);
    return is_set(a) ? 0 : 1;
}

int os_ipaddr_is_empty(const os_ipaddr *a) {
    PL_CHK_ASSERT(a, 1);
    // Looks at the address only, not the port, exactly like os_ipaddr_ip_is_empty.
    return is_set(a) ? 0 : 1;
}

void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src) {
    PL_CHK_ASSERT_VOID(dst && src);
    // Copying a record onto itself changes nothing.
    if (dst == src) return;
    if (!is_set(src)) {
        // An empty source passes its port but no address.
        dst->port = src->port;
        const uint8_t f = family_of(src);
        // Same family: the destination keeps its own address, set flag included.
        if (f == family_of(dst)) return;
        // The destination keeps its address only where it can be expressed in the new
        // family; keeping the flag over bytes of another family would name a wrong address.
        const uint8_t df = family_of(dst);
        if (is_set(dst) && df != OS_IPADDR_NONE && f != OS_IPADDR_NONE &&
            (df == OS_IPADDR_UNIX) == (f == OS_IPADDR_UNIX)) {
            os_ipaddr_family_set(dst, f);
        } else {
            // Otherwise the destination becomes empty in the source's family.
            dst->tag = f;
        }
        return;
    }
    // An IPv4 source copies only the four address bytes, leaving the rest of the destination's
    // union as it was.
    if (family_of(src) == OS_IPADDR_IPV4) {
        dst->tag = OS_IPADDR_SET | OS_IPADDR_IPV4;
        dst->port = src->port;
        dst->u.ipv4 = src->u.ipv4;
        return;
    }
    *dst = *src;
}

int os_ipaddr_family(const os_ipaddr *a) {
    PL_CHK_ASSERT(a, 0);
    return family_of(a);
}

void os_ipaddr_family_set(os_ipaddr *a, int family) {
    PL_CHK_ASSERT_VOID(a);
    // Families outside NONE..UNIX are refused by the check and change nothing.
    PL_CHK_ASSERT_VOID(family >= OS_IPADDR_NONE && family <= OS_IPADDR_UNIX);
    const uint8_t cur = family_of(a);
    const uint8_t set = a->tag & OS_IPADDR_SET;
    const auto f = static_cast<uint8_t>(family);
    if (f == cur) return;
    // Going to no family drops the address as well.
    if (f == OS_IPADDR_NONE) {
        a->tag = 0;
        return;
    }
    // From no family the stored bytes are read under the new family, with the set flag kept.
    if (cur == OS_IPADDR_NONE) {
        a->tag = set | f;
        return;
    }
    // Switching between unix and an IP family is a fatal stop.
    PL_ASSERT_TXT((cur == OS_IPADDR_UNIX) == (f == OS_IPADDR_UNIX), "0");
    if (cur == OS_IPADDR_IPV4) {  // to IPv6
        const os_ipv4 v4 = a->u.ipv4;
        set_mapped(&a->u.ipv6, v4);
        a->tag = set | OS_IPADDR_IPV6;
        return;
    }
    // IPv6 to IPv4: only an IPv4-mapped address has an IPv4 form.
    os_ipv4 v4;
    // An unmapped IPv6 address such as ::1 has no IPv4 form and leaves an empty IPv4 record.
    if (set && os_ipaddr_ipv6_to_ipv4(&a->u.ipv6, &v4)) {
        a->u.ipv4 = v4;
        a->tag = OS_IPADDR_SET | OS_IPADDR_IPV4;
    } else {
        a->tag = OS_IPADDR_IPV4;
    }
}

uint16_t os_ipaddr_port(const os_ipaddr *a) {
    PL_CHK_ASSERT(a, 0);
    return a->port;
}

void os_ipaddr_port_set(os_ipaddr *a, uint16_t port) {
    PL_CHK_ASSERT_VOID(a);
    a->port = port;
}

int os_ipaddr_ip_is_any(const os_ipaddr *a) {
    PL_CHK_ASSERT(a, 0);
    // An empty record counts as the any address; a unix address never does.
    if (!is_set(a)) return 1;
    switch (family_of(a)) {
        case OS_IPADDR_IPV4:
            return os_ipv4_is_any(&a->u.ipv4);
        case OS_IPADDR_IPV6:
            return os_ipv6_is_any(&a->u.ipv6);
        default:
            return 0;
    }
}

int os_ipaddr_ip_is_loopback(const os_ipaddr *a) {
    PL_CHK_ASSERT(a, 0);
    switch (family_of(a)) {
        case OS_IPADDR_IPV4:
            return os_ipv4_is_loopback(&a->u.ipv4);
        case OS_IPADDR_IPV6:
            return os_ipv6_is_loopback(&a->u.ipv6);
        default:
            return 0;
    }
}

int os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4) {
    // A hard assertion, unlike the logging checks elsewhere.
    PL_ASSERT(ipv6 && ipv4);
    if (!is_mapped(*ipv6)) return 0;
    memcpy(&ipv4->addr, ipv6->addr + 12, 4);
    return 1;
}

int os_ipaddr_ip_is_equal(const os_ipaddr *a, const os_ipaddr *b) {
    PL_CHK_ASSERT(a && b, 0);
    // Two empty records are equal whatever their families; an empty and a set one never are.
    if (!is_set(a) || !is_set(b)) return !is_set(a) && !is_set(b);
    const uint8_t fa = family_of(a), fb = family_of(b);
    os_ipv4 v4;
    if (fa == fb) {
        switch (fa) {
            case OS_IPADDR_IPV4:
                return os_ipv4_is_equal(&a->u.ipv4, &b->u.ipv4);
            case OS_IPADDR_IPV6:
                return os_ipv6_is_equal(&a->u.ipv6, &b->u.ipv6);
            case OS_IPADDR_UNIX:
                return os_unixaddr_is_equal(&a->u.unixaddr, &b->u.unixaddr);
            default:
                return 0;
        }
    }
    if (fa == OS_IPADDR_IPV4 && fb == OS_IPADDR_IPV6)
        return os_ipaddr_ipv6_to_ipv4(&b->u.ipv6, &v4) && v4.addr == a->u.ipv4.addr;
    if (fa == OS_IPADDR_IPV6 && fb == OS_IPADDR_IPV4)
        return os_ipaddr_ipv6_to_ipv4(&a->u.ipv6, &v4) && v4.addr == b->u.ipv4.addr;
    return 0;
}

int os_ipaddr_is_equal(const os_ipaddr *a, const os_ipaddr *b) {
    PL_CHK_ASSERT(a && b, 0);
    // The port must match as well.
    return a->port == b->port && os_ipaddr_ip_is_equal(a, b);
}

char *os_ipaddr_ip_cstr(const os_ipaddr *a, char *out, size_t size) {
    PL_CHK_ASSERT(a && out, nullptr);
    switch (family_of(a)) {
        case OS_IPADDR_IPV4:
            // Each family asserts its own minimum size before writing.
            PL_ASSERT(size >= OS_IPV4_CSTR_MAXN);
            if (!is_set(a)) return strcpy(out, "0.0.0.0");
            return os_ipv4_cstr(&a->u.ipv4, out, size);
        case OS_IPADDR_IPV6:
            PL_ASSERT(size >= OS_IPV6_CSTR_MAXN);
            if (!is_set(a)) return strcpy(out, "::");
            return os_ipv6_cstr(&a->u.ipv6, out, size);
        case OS_IPADDR_UNIX:
            PL_ASSERT(size >= OS_UNIXADDR_CSTR_MAXN);
            // An empty unix record yields a zeroed buffer, that is, an empty text.
            if (!is_set(a)) return static_cast<char *>(memset(out, 0, size));
            return os_unixaddr_cstr(&a->u.unixaddr, out, size);
        default:
            // A record with no family is a fatal stop.
            PL_ASSERT_TXT(false, "0");
            return nullptr;
    }
}

char *os_ipaddr_cstr(const os_ipaddr *a, char *out, size_t size) {
    PL_CHK_ASSERT(a && out, nullptr);
    PL_CHK_ASSERT(size >= OS_IPADDR_CSTR_MAXN, nullptr);
    char ip[OS_IPV6_CSTR_MAXN];
    switch (is_set(a) ? family_of(a) : uint8_t{OS_IPADDR_NONE}) {
        case OS_IPADDR_UNIX:
            snprintf(out, size, "%.*s",
                     static_cast<int>(strnlen(a->u.unixaddr.path, sizeof(a->u.unixaddr.path))),
                     a->u.unixaddr.path);
            break;
        case OS_IPADDR_IPV4:
            snprintf(out, size, "%s%s%s:%u", "", os_ipv4_cstr(&a->u.ipv4, ip, sizeof(ip)), "",
                     a->port);
            break;
        case OS_IPADDR_IPV6:
            snprintf(out, size, "%s%s%s:%u", "[", os_ipv6_cstr(&a->u.ipv6, ip, sizeof(ip)), "]",
                     a->port);
            break;
        default:
            snprintf(out, size, "0.0.0.0:0");
            break;
    }
    return out;
}

char *os_ipaddr_host_cstr(const os_ipaddr *a, char *out, size_t size) {
    if (!os_ipaddr_cstr(a, out, size)) return nullptr;
    // Only the ":port" suffix goes: an IPv6 text holds colons of its own and a path may too.
    if (is_set(a) && family_of(a) == OS_IPADDR_UNIX) return out;
    if (char *colon = strrchr(out, ':')) *colon = '\0';
    return out;
}

int os_ipaddr_ip_cstr_set(os_ipaddr *a, const char *text, int family) {
    // A null text only sets the family and empties the address; the port is not touched.
    if (!text) {
        PL_CHK_ASSERT(a, 0);
        PL_CHK_ASSERT(family >= OS_IPADDR_NONE && family <= OS_IPADDR_UNIX, 0);
        a->tag = static_cast<uint8_t>(family);
        return 1;
    }
    // Parsed into a local record so a is untouched on failure, and a may be null to only check the
    // text.
    os_ipaddr parsed{};
    bool ok = false;
    switch (family) {
        case OS_IPADDR_IPV6:
            ok = os_ipv6_cstr_set(&parsed.u.ipv6, text);
            parsed.tag = OS_IPADDR_SET | OS_IPADDR_IPV6;
            break;
        case OS_IPADDR_UNIX:
            ok = os_unixaddr_cstr_set(&parsed.u.unixaddr, text, 0);
            parsed.tag = OS_IPADDR_SET | OS_IPADDR_UNIX;
            break;
        case OS_IPADDR_IPV4:
            ok = os_ipv4_cstr_set(&parsed.u.ipv4, text);
            parsed.tag = OS_IPADDR_SET | OS_IPADDR_IPV4;
            break;
        // Any other family value tries IPv4 first, then IPv6.
        default:
            if ((ok = os_ipv4_cstr_set(&parsed.u.ipv4, text))) {
                parsed.tag = OS_IPADDR_SET | OS_IPADDR_IPV4;
            } else if ((ok = os_ipv6_cstr_set(&parsed.u.ipv6, text))) {
                parsed.tag = OS_IPADDR_SET | OS_IPADDR_IPV6;
            }
            break;
    }
    if (!ok) return 0;
    // Copies address and tag but keeps a's port.
    if (a) os_ipaddr_ip_set(a, &parsed);
    return 1;
}

int os_ipaddr_set(os_ipaddr *a, const char *text, uint16_t port, int family) {
    PL_CHK_ASSERT(a, 0);
    // Stored before parsing, so the port is set even when the text fails; unix records always get
    // 0.
    a->port = family == OS_IPADDR_UNIX ? 0 : port;
    return os_ipaddr_ip_cstr_set(a, text, family);
}

int os_ipaddr_ip_bin_set(os_ipaddr *a, const void *bytes, size_t len, int family) {
    PL_CHK_ASSERT(a, 0);
    // Null bytes set the family only, like a null text in os_ipaddr_ip_cstr_set.
    if (!bytes) {
        PL_CHK_ASSERT(family >= OS_IPADDR_NONE && family <= OS_IPADDR_UNIX, 0);
        a->tag = static_cast<uint8_t>(family);
        return 1;
    }
    // The length must match the family exactly: 4 bytes for IPv4, or 16 for IPv6 with scope 0,
    // copied in the order given.
    if (family == OS_IPADDR_IPV4 && len == 4) {
        memcpy(&a->u.ipv4.addr, bytes, 4);
        a->tag = OS_IPADDR_SET | OS_IPADDR_IPV4;
        return 1;
    }
    if (family == OS_IPADDR_IPV6 && len == 16) {
        a->u.ipv6.scope_id = 0;
        memcpy(a->u.ipv6.addr, bytes, 16);
        a->tag = OS_IPADDR_SET | OS_IPADDR_IPV6;
        return 1;
    }
    // Other families or lengths, unix included, return 0 and leave a unchanged.
    return 0;
}

int os_ipaddr_bin_set(os_ipaddr *a, const void *bytes, size_t len, int family) {
    return os_ipaddr_ip_bin_set(a, bytes, len, family);
}

os_ipv4 *os_ipaddr_ipv4(os_ipaddr *a) {
    PL_CHK_ASSERT(a, nullptr);
    if (!is_set(a)) return nullptr;
    switch (family_of(a)) {
        case OS_IPADDR_IPV4:
            return &a->u.ipv4;
        case OS_IPADDR_IPV6: {
            os_ipv4 v4;
            // A mapped IPv6 record is rewritten in place as IPv4 before its pointer is returned;
            // any other IPv6 address gives null and stays as it is.
            if (!os_ipaddr_ipv6_to_ipv4(&a->u.ipv6, &v4)) return nullptr;
            a->u.ipv4 = v4;
            a->tag = OS_IPADDR_SET | OS_IPADDR_IPV4;
            return &a->u.ipv4;
        }
        default:
            return nullptr;
    }
}

void os_ipaddr_ipv4_set(os_ipaddr *a, const os_ipv4 *ipv4) {
    PL_CHK_ASSERT_VOID(a);
    // Null empties the record but keeps its family.
    if (!ipv4) {
        a->tag &= OS_IPADDR_FAMILY_MASK;
        return;
    }
    a->u.ipv4 = *ipv4;
    a->tag = OS_IPADDR_SET | OS_IPADDR_IPV4;
}

os_ipv6 *os_ipaddr_ipv6(os_ipaddr *a) {
    PL_CHK_ASSERT(a, nullptr);
    if (!is_set(a)) return nullptr;
    switch (family_of(a)) {
        case OS_IPADDR_IPV4:
            // An IPv4 record is converted in place to its mapped IPv6 form, so later reads see
            // IPv6.
            os_ipaddr_family_set(a, OS_IPADDR_IPV6);
            return &a->u.ipv6;
        case OS_IPADDR_IPV6:
            return &a->u.ipv6;
        default:
            return nullptr;
    }
}

void os_ipaddr_ipv6_set(os_ipaddr *a, const os_ipv6 *ipv6) {
    PL_CHK_ASSERT_VOID(a && ipv6);
    // The scope id comes along with the bytes.
    a->u.ipv6 = *ipv6;
    a->tag = OS_IPADDR_SET | OS_IPADDR_IPV6;
}

os_unixaddr *os_ipaddr_unix(os_ipaddr *a) {
    PL_CHK_ASSERT(a, nullptr);
    // Null unless the record holds a unix address.
    return is_set(a) && family_of(a) == OS_IPADDR_UNIX ? &a->u.unixaddr : nullptr;
}

void os_ipaddr_unix_set(os_ipaddr *a, const os_unixaddr *ua) {
    PL_CHK_ASSERT_VOID(a && ua);
    a->u.unixaddr = *ua;
    a->tag = OS_IPADDR_SET | OS_IPADDR_UNIX;
}

int os_ipaddr_unix_set_cstr(os_ipaddr *a, const char *text, int abstract) {
    PL_CHK_ASSERT(a && text, 0);
    os_unixaddr ua{};
    // The local record keeps a unchanged when the text is too long.
    if (!os_unixaddr_cstr_set(&ua, text, abstract)) return 0;
    os_ipaddr_unix_set(a, &ua);
    return 1;
}

void os_ipaddr_ip_set(os_ipaddr *a, const os_ipaddr *other) {
    PL_CHK_ASSERT_VOID(a);
    // A null or empty other empties a but keeps a's family.
    if (!other || !is_set(other)) {
        a->tag &= OS_IPADDR_FAMILY_MASK;
        return;
    }
    switch (family_of(other)) {
        case OS_IPADDR_IPV4:
            a->u.ipv4 = other->u.ipv4;
            break;
        case OS_IPADDR_IPV6:
            a->u.ipv6 = other->u.ipv6;
            break;
        case OS_IPADDR_UNIX:
            a->u.unixaddr = other->u.unixaddr;
            break;
        default:
            // A set record without family empties a.
            a->tag &= OS_IPADDR_FAMILY_MASK;
            return;
    }
    // The tag is taken last, after the bytes; a keeps its own port.
    a->tag = other->tag;
}

int os_ipaddr_is_ipv4_cstr(const char *text) {
    // Validation only: nothing is stored.
    return os_ipv4_cstr_set(nullptr, text);
}

int os_ipaddr_is_ipv6_cstr(const char *text) {
    return os_ipv6_cstr_set(nullptr, text);
}
