// Remote directory listings, file status by path, volume information, the server's block-device
// list and named writes: the parts of the client interface that the copy road does not use.
//
// Every operation records its request status in the connection's error record, as the handle
// interface does (sd_file.h), and returns 0 or -1, or a handle or an entry (none on failure).
// A listing handle belongs to its connection's directory list from open to close; the
// connection's close closes those still open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libjtsd/sd_file.h"

static_assert(offsetof(cli_dir_ctx, kind) == 0, "the handle kind comes first in every handle");

// Fields of a listing line before its two texts: short lines (request 42) and extended lines
// (request 44, servers from 1.5.3).
inline constexpr int JTSD_DIRENT_SHORT_NUMBERS = 8;
inline constexpr int JTSD_DIRENT_FULL_NUMBERS = 17;

// A listing of path (pattern null or "" for every name); flags need a server from 1.8.5 (else
// -37 "Not supported." and nothing is sent). The handle, or none.
cli_dir_ctx *jtsd_cli_opendir_imp(jtsd_cli_ctx *conn, const char *path, const char *pattern,
                                  int32_t flags);
cli_dir_ctx *jtsd_cli_opendir(jtsd_cli_ctx *conn, const char *path);
// The next entry (the handle's own, overwritten by the next read), or none: at the end of the
// listing the error record's code is 0; a listing line that does not parse gives -466. A failed
// listing request closes the connection's channel: later requests fail and its close sends
// nothing.
jtsd_dirent *jtsd_cli_readdir(cli_dir_ctx *dir);
// Makes entry index the next one the server lists (code 10050): the handle's entry count
// becomes index and the next read fetches a new block. 0 or -1.
int jtsd_cli_seekdir(cli_dir_ctx *dir, uint64_t index);
// Closes the listing on the server when the channel is open (request 43), takes the handle out
// of the connection's list and frees it. -1 when the request failed, else 0.
int jtsd_cli_closedir(cli_dir_ctx *dir);

// The walk of the listing block in dir->buf (dir->len bytes and a NUL after them) from
// dir->pos: CLI_STATUS_OK with the next entry in *out, or with none at the end line;
// CLI_STATUS_NET_DATA_ERROR for a line without its newline or one that does not parse (that
// line is passed over). The position moves past the line, to -1 when the block is used up.
int cli_dir_next(cli_dir_ctx *dir, jtsd_dirent **out);
// Splits a listing line (without its newline) in place at its tabs into entry: the numbers of
// the short or extended form, then the first text (cut to 511 bytes) and the rest of the line
// as the second text (cut to 4095 bytes). Every field the line does not carry is zero. 0, or -1
// with entry untouched for too few fields or a field that is not a decimal number of its size.
int cli_dirent_parse(jtsd_dirent *entry, int extended, char *line);

// Status by path: request 7 on servers from 1.5.3, else 6 (the short form: the fields it lacks
// are zero). 0 or -1.
int jtsd_cli_stat(jtsd_cli_ctx *conn, const char *path, jtsd_stat *out);
// The second status by path, request 28. 0 or -1.
int jtsd_cli_stat2(jtsd_cli_ctx *conn, const char *path, jtsd_stat *out);
// Request 5: the volume that holds path. 0 or -1.
int jtsd_cli_vol_info(jtsd_cli_ctx *conn, const char *path, jtsd_vol_info *out);
// Request 3: the server's block-device list into buf (size bytes, cut to fit). 0 or -1.
int jtsd_cli_lsblk(jtsd_cli_ctx *conn, char *buf, size_t size);
// Request 9 on the handle's connection: len bytes of data, packed here, to the object name of
// path; flags are the server's. 0 or -1 (also for an invalid handle).
int jtsd_cli_write_named(void *handle, const char *path, const char *name, const void *data,
                         int32_t len, int32_t flags);
