// Structured records kept in pcap files: each record is one packet whose time is the record's
// time and whose link type is a user link type derived from the record type.
//
// A writer is used by one thread at a time (the log file sink guards its own).
#pragma once

#include <cstddef>
#include <cstdint>

struct bsvf_pcap;

// The bytes of a record that its packet leaves out: its time (8-byte seconds and 4-byte
// microseconds), which the packet header carries.
inline constexpr int BSVF_RECORD_TIME_SIZE = 12;
inline constexpr int BSVF_SNAPLEN = 65536;

// The link type of record type t (1 to 15): 146 + t, so type 1 is user link type 0 (147).
// -1 for another type (logged).
int bsvf_type_2_dlt(int type);

// A writer of records of the given type into a new or truncated file, with the global header
// in the type's byte order. Null (logged at dbg) for a type without a schema or link type, or
// a file that cannot be made.
bsvf_pcap *bsvf_pcap_create(const char *path, int type);
// The same for appending: an empty file gets the global header; a file that holds data must
// be a capture of this type's link type and byte order (else null: its packets would be
// mixed with ours).
bsvf_pcap *bsvf_pcap_append(const char *path, int type);
// The same over fd, a file its caller opened (and checked) for reading and writing, with
// O_APPEND when append; the writer owns fd from the call on, also when it fails. Without
// append the file is cut to nothing first.
bsvf_pcap *bsvf_pcap_fdopen(int fd, int type, bool append);
// One record of len bytes as one packet: the time from the record's first two fields, the
// bytes after its first 12. A length of 1 to 12 is refused (logged); a length of 0 writes a
// packet header with zero lengths. 0, or -1.
int bsvf_pcap_write(bsvf_pcap *w, const void *record, int len);
// Size cap of the file: see pcap_dump_set_fsize.
void bsvf_pcap_set_fsize(bsvf_pcap *w, int64_t limit);
int bsvf_pcap_flush(bsvf_pcap *w);
// Closes the file and frees the writer; null does nothing.
void bsvf_pcap_close(bsvf_pcap *w);
// Controls of writers that feed a live consumer; a file writer answers -1.
int bsvf_pcap_ctl_reset(bsvf_pcap *w, int value);
int bsvf_pcap_ctl_wait(bsvf_pcap *w, int value);
