// Network address records: IPv4, IPv6 with scope, unix paths, and the tagged os_ipaddr.
//
// Pointer arguments are checked: a null one logs the failed check with the stack line and
// the function returns its failure value (0, null, or nothing). Records are plain data; a
// record belongs to its owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Smallest output buffers of the text forms, terminator included.
constexpr size_t OS_IPV4_CSTR_MAXN = 16;
constexpr size_t OS_IPV6_CSTR_MAXN = 60;
constexpr size_t OS_UNIXADDR_CSTR_MAXN = 108;
constexpr size_t OS_IPADDR_CSTR_MAXN = 80;

// Families of os_ipaddr (the low seven bits of its tag).
enum : uint8_t {
    OS_IPADDR_NONE = 0,
    OS_IPADDR_IPV4 = 1,
    OS_IPADDR_IPV6 = 2,
    OS_IPADDR_UNIX = 3,
};
// Tag bit: an address is present.
constexpr uint8_t OS_IPADDR_SET = 0x80;
constexpr uint8_t OS_IPADDR_FAMILY_MASK = 0x7f;

struct os_ipv4 {
    uint32_t addr;  // network byte order: the first dotted number is the first byte in memory
};

struct os_ipv6 {
    uint32_t scope_id;  // interface index; meaningful for link-local addresses
    uint8_t addr[16];   // network byte order
};
static_assert(sizeof(os_ipv6) == 20);

struct os_unixaddr {
    uint8_t abstract;  // non-zero: a Linux abstract name (no file system entry)
    char path[108];    // NUL-terminated path or abstract name
};

struct os_ipaddr {
    uint8_t tag;    // OS_IPADDR_SET | family
    uint16_t port;  // host order; 0 for unix addresses
    union {
        os_ipv4 ipv4;
        os_ipv6 ipv6;
        os_unixaddr unixaddr;
    } u;
};
static_assert(offsetof(os_ipaddr, tag) == 0 && offsetof(os_ipaddr, port) == 2 &&
              offsetof(os_ipaddr, u) == 4);

// IPv4 ----------------------------------------------------------------------------------

void os_ipv4_clear(os_ipv4 *a);
int os_ipv4_is_any(const os_ipv4 *a);       // 0.0.0.0
int os_ipv4_is_loopback(const os_ipv4 *a);  // exactly 127.0.0.1
int os_ipv4_is_equal(const os_ipv4 *a, const os_ipv4 *b);
// "a.b.c.d" into out (size at least OS_IPV4_CSTR_MAXN); null when out is too small.
char *os_ipv4_cstr(const os_ipv4 *a, char *out, size_t size);
// Parses exactly four dotted decimal numbers below 256 (an empty number counts as 0).
// 1 on success, 0 otherwise; out may be null. out receives the numbers parsed so far even
// when the text fails.
int os_ipv4_cstr_set(os_ipv4 *out, const char *text);
// 1 when (a AND mask) equals (b AND mask), 0 when not, -1 when a text does not parse.
int os_ipv4_same_net(const char *a, const char *mask, const char *b);

// IPv6 ----------------------------------------------------------------------------------

void os_ipv6_clear(os_ipv6 *a);                 // scope and bytes zero
int os_ipv6_is_any(const os_ipv6 *a);           // ::, the scope is not looked at
int os_ipv6_is_loopback(const os_ipv6 *a);      // ::1
int os_ipv6_is_linklocal(const os_ipv6 *a);     // fe80::/10
int os_ipv6_is_sitelocal(const os_ipv6 *a);     // fec0::/10
int os_ipv6_is_multicast(const os_ipv6 *a);     // ff00::/8
int os_ipv6_is_mc_linklocal(const os_ipv6 *a);  // multicast with scope nibble 2
// The bytes equal, and for link-local (and link-local multicast) a also the scope ids.
int os_ipv6_is_equal(const os_ipv6 *a, const os_ipv6 *b);
// Eight groups of four lower-case hex digits, no zero compression; link-local addresses
// get "%<scope id>". size at least OS_IPV6_CSTR_MAXN; null when out is too small.
char *os_ipv6_cstr(const os_ipv6 *a, char *out, size_t size);
// Parses an IPv6 literal: "::ffff:a.b.c.d", "::a.b.c.d", or hex groups with at most one
// "::", optionally followed by "%" and a zone: decimal digits give the scope id, any other
// zone is an interface name whose index becomes the scope id (an unknown name fails).
// 1 on success (out, when given, receives scope and bytes), 0 otherwise.
int os_ipv6_cstr_set(os_ipv6 *out, const char *text);

// Unix addresses ------------------------------------------------------------------------

void os_unixaddr_clear(os_unixaddr *a);  // the path is zeroed, the abstract flag stays
int os_unixaddr_is_abstract(const os_unixaddr *a);
int os_unixaddr_is_equal(const os_unixaddr *a, const os_unixaddr *b);  // paths only
// The path text; size at least OS_UNIXADDR_CSTR_MAXN; null when out is too small.
char *os_unixaddr_cstr(const os_unixaddr *a, char *out, size_t size);
// Sets path and abstract flag. 1 when the text fits (at most 107 characters); a longer text
// is cut and the result is 0.
int os_unixaddr_cstr_set(os_unixaddr *a, const char *text, int abstract);

// Tagged records ------------------------------------------------------------------------

void os_ipaddr_clear(os_ipaddr *a);             // tag and port 0; the address bytes stay
void os_ipaddr_ip_clear(os_ipaddr *a);          // the set flag off
int os_ipaddr_ip_is_empty(const os_ipaddr *a);  // 1 when no address is set (also for null)
int os_ipaddr_is_empty(const os_ipaddr *a);
// Source without address: its port and family (the destination's set flag stays);
// otherwise the source's address, family, port and set flag.
void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src);
int os_ipaddr_family(const os_ipaddr *a);
// Changes the family. IPv4 to IPv6 turns the address into its IPv4-mapped form; IPv6 to
// IPv4 keeps an IPv4-mapped address as IPv4 and drops any other address (set flag off);
// family 0 clears the tag. Switching between unix and an IP family on a record that has
// one is a fatal stop.
void os_ipaddr_family_set(os_ipaddr *a, int family);
uint16_t os_ipaddr_port(const os_ipaddr *a);
void os_ipaddr_port_set(os_ipaddr *a, uint16_t port);
int os_ipaddr_ip_is_any(const os_ipaddr *a);       // no address, 0.0.0.0 or ::
int os_ipaddr_ip_is_loopback(const os_ipaddr *a);  // 127.0.0.1 or ::1
// 1 and the IPv4 part when ipv6 is IPv4-mapped, else 0. Null arguments are a fatal stop.
int os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4);
// Addresses equal: an IPv4-mapped IPv6 address equals its IPv4 address; no address equals
// no address; unix never equals an IP address. The port is not compared.
int os_ipaddr_ip_is_equal(const os_ipaddr *a, const os_ipaddr *b);
int os_ipaddr_is_equal(const os_ipaddr *a, const os_ipaddr *b);  // ports and addresses
// Text of the address alone; without an address "0.0.0.0", "::" or an empty text. A size
// below the family's minimum, or a record without family, is a fatal stop.
char *os_ipaddr_ip_cstr(const os_ipaddr *a, char *out, size_t size);
// "a.b.c.d:port", "[ipv6]:port", the unix path (cut to size), or "0.0.0.0:0" without an
// address; size at least OS_IPADDR_CSTR_MAXN; null when out is too small.
char *os_ipaddr_cstr(const os_ipaddr *a, char *out, size_t size);
// os_ipaddr_cstr cut at its first ':'.
char *os_ipaddr_host_cstr(const os_ipaddr *a, char *out, size_t size);
// Parses text as family 1 (IPv4), 2 (IPv6), 3 (unix path) or, for any other family, IPv4
// then IPv6. A null text only sets the family, without address. On success the record
// gets the address and the set flag and keeps its port. a may be null (a parse test).
int os_ipaddr_ip_cstr_set(os_ipaddr *a, const char *text, int family);
// Port (0 for family 3), then os_ipaddr_ip_cstr_set.
int os_ipaddr_set(os_ipaddr *a, const char *text, uint16_t port, int family);
// Raw address bytes: family 1 takes 4 bytes, family 2 takes 16 (scope 0). Null bytes only
// set the family, without address. 1 or 0.
int os_ipaddr_ip_bin_set(os_ipaddr *a, const void *bytes, size_t len, int family);
int os_ipaddr_bin_set(os_ipaddr *a, const void *bytes, size_t len, int family);
// The IPv4 address, or null (no address, unix, IPv6 that is not IPv4-mapped). An
// IPv4-mapped record is turned into an IPv4 record first.
os_ipv4 *os_ipaddr_ipv4(os_ipaddr *a);
void os_ipaddr_ipv4_set(os_ipaddr *a, const os_ipv4 *ipv4);  // null: set flag off
// The IPv6 address, or null (no address, unix). An IPv4 record is turned into its
// IPv4-mapped IPv6 form first.
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *a);
void os_ipaddr_ipv6_set(os_ipaddr *a, const os_ipv6 *ipv6);
os_unixaddr *os_ipaddr_unix(os_ipaddr *a);  // null unless a unix address is set
void os_ipaddr_unix_set(os_ipaddr *a, const os_unixaddr *ua);
int os_ipaddr_unix_set_cstr(os_ipaddr *a, const char *text, int abstract);
// Takes the address of other (its family and set flag), keeps the port; null, or an other
// without address, turns the set flag off.
void os_ipaddr_ip_set(os_ipaddr *a, const os_ipaddr *other);
int os_ipaddr_is_ipv4_cstr(const char *text);
int os_ipaddr_is_ipv6_cstr(const char *text);
