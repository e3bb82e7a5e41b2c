// Pcap capture files (format 2.4) written by the platform itself: the global header, packet
// records and a size cap that keeps the newer packets.
//
// These functions carry the names the capture library uses for the same steps, with other
// signatures: a program that links them must never link that library (peers that read the
// files run as separate processes).
#pragma once

#include <cstddef>
#include <cstdint>

// The 24-byte global header at the start of every capture file.
struct mpcap_file_header {
    uint32_t magic;  // 0xa1b2c3d4 in the file's byte order
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
static_assert(sizeof(mpcap_file_header) == 24);

// The 16-byte header in front of each packet's bytes.
struct mpcap_pkthdr {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t caplen;  // bytes that follow in the file
    uint32_t len;     // bytes the packet had
};
static_assert(sizeof(mpcap_pkthdr) == 16);

inline constexpr uint32_t MPCAP_MAGIC = 0xa1b2c3d4;
inline constexpr uint16_t MPCAP_VERSION_MAJOR = 2;
inline constexpr uint16_t MPCAP_VERSION_MINOR = 4;
// Byte orders of a capture file: every header field, magic included, is written in it.
inline constexpr int MPCAP_LITTLE_ENDIAN = 0;
inline constexpr int MPCAP_BIG_ENDIAN = 1;
// The kind of writer that pcap_dump_open makes; other kinds are not built here.
inline constexpr int MPCAP_KIND_FILE = 0;

struct mpcap_hdr;     // the global header of a capture, and its byte order
struct mpcap_dumper;  // an open capture file

// A header object for captures of link type linktype. Null when memory runs out. Freed by
// pcap_close.
mpcap_hdr *pcap_open_dead(int linktype, int snaplen, int byte_order);
void pcap_close(mpcap_hdr *hdr);

// A writer over fd, a file open for reading and writing (with O_APPEND when append), which it
// owns from the call on (also when it fails). Without append the file is cut to nothing and
// gets the global header; with append an empty file gets the global header, and a file that
// already holds data is taken only when it starts with a global header of this writer's byte
// order, version and link type, so that packets are never added to a capture of another
// kind; a last packet cut short (a full disk) is dropped, so that the next one does not read
// as its missing bytes. The writer keeps hdr, which must outlive it. Null when the file
// cannot be read, written or taken.
mpcap_dumper *pcap_dump_fdopen(mpcap_hdr *hdr, int fd, bool append);
// pcap_dump_fdopen over path, created (mode 0644 less the file-creation mask) when missing.
mpcap_dumper *pcap_dump_open(mpcap_hdr *hdr, const char *path);
mpcap_dumper *pcap_dump_open_append(mpcap_hdr *hdr, const char *path);
// Writes one packet: its header (in the file's byte order) and h->caplen bytes of data. 0, or
// -1 when the stream failed.
int pcap_dump_write(mpcap_dumper *d, const mpcap_pkthdr *h, const void *data);
// Size cap: when the file holds limit bytes or more, it is rewritten in place (through the
// open descriptor, never by its name) as its global header followed by the packets after the
// first one that ends at or beyond byte limit / 2. Packet
// lengths are read in the file's byte order; a file whose packets up to that one do not lie
// inside its data is left as it is (logged).
void pcap_dump_set_fsize(mpcap_dumper *d, int64_t limit);
// 0, or -1 when the stream failed.
int pcap_dump_flush(mpcap_dumper *d);
// Closes the file and frees the writer (not its header object); null does nothing.
void pcap_dump_close(mpcap_dumper *d);
// MPCAP_KIND_FILE for the writers made here.
int pcap_dump_kind(const mpcap_dumper *d);
