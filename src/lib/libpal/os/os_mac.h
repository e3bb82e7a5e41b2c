// Network adapters: MAC addresses as numbers, the machine id, and the host's IPv4 address.
//
// A MAC address is a 64-bit number whose low six bytes are the address, its first byte most
// significant. Lists hold only values above 0xffffff: the all-zero loopback address and
// addresses whose first three bytes are zero never enter a list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/array.h"

// Orders of os_mac_get.
enum os_mac_order : int {
    OS_MAC_ORDER_FOUND = 0,  // as os_mac_get_all lists them
    OS_MAC_ORDER_ASC = 1,
    OS_MAC_ORDER_DESC = 2,
};

// The MAC addresses of the interfaces under /sys/class/net (a new list, freed with
// array_u64_free), or null when the directory cannot be read. Interfaces are taken in name
// order, those backed by a physical device first, so the first value does not change between
// boots when virtual interfaces come and go. An unreadable or malformed address is skipped.
array_u64 *os_mac_get_all();
// The first value of os_mac_get_all in the given order, or 0 when there is none.
uint64_t os_mac_get(int order);
uint64_t os_mac_get_first();  // the machine id
uint64_t os_mac_get_min();
uint64_t os_mac_get_max();
// "%llx" of os_mac_get_first, in a 256-byte text of the calling thread (overwritten by its
// next call).
const char *os_mac_get_first_str();
// 32 lower-case hex digits: the MD5 text of text, a tab and the MD5 text of
// os_mac_get_first_str, in a text of the calling thread (overwritten by its next call). A
// null text counts as "".
const char *os_machine_fingerprint(const char *text);
// For a count of 6 to 8, the bytes read as one big-endian number; any other count gives 0.
uint64_t os_mac_to_u64(const uint8_t *bytes, size_t count);
// Six bytes from "xx:xx:xx:xx:xx:xx" (hexadecimal, either case; a trailing newline is
// allowed). 0, or -1 with out untouched when the text is not one.
int os_mac_parse(const char *text, uint8_t out[6]);
// The same list through socket requests: the interfaces that are up, last to first. Null
// when the socket or the interface list cannot be had (logged at verbose level).
array_u64 *os_mac_get_all2();

// The first numeric IPv4 address of the host's interfaces other than 127.0.0.1, into out
// (emptied first; cut to size). 0, or -1 when there is none or the list cannot be read.
int os_adapter_get_active_ip(char *out, size_t size);
int os_adapter_get_ip(char *out, size_t size);
// Prints every interface address on the standard output: "%-8s %s (%d)\n" with the name,
// the family word and number, and for IPv4 and IPv6 "\t\taddress: <%s>\n". 0, or -1 when the
// list cannot be read.
int os_adapter_show();

// The rules above over given system answers, for checks without the live system.
struct ifaddrs;
namespace os_mac_detail {
// os_mac_get_all over a directory laid out as /sys/class/net.
array_u64 *mac_get_all_from(const char *net_dir);
// os_adapter_get_active_ip over an interface address list.
int active_ip_from(const ifaddrs *list, char *out, size_t size);
}  // namespace os_mac_detail
