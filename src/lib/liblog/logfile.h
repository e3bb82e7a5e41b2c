// The log file sink: text lines with a head of their own in a size-capped file that keeps its
// newer half, or, for a name ending in ".pcap", the structured log records as packets of a
// capture file. Old log files of the same name pattern are pruned to a number.
//
// Each logger context owns one sink; the logger calls it under the context's mutex. In pcap
// mode the records arrive from the structured-record layer, possibly from other contexts'
// threads too: the capture writer has a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>

struct log_file;

inline constexpr int LOG_FILE_KIND_PCAP = 1;
inline constexpr int LOG_FILE_KIND_TEXT = 2;
inline constexpr int32_t LOG_FILE_DEFAULT_MAX_SIZE = 0x200000;
inline constexpr int32_t LOG_FILE_MIN_MAX_SIZE = 1024;
inline constexpr size_t LOG_FILE_PATH_SIZE = 4096;
inline constexpr size_t LOG_FILE_KEY_SIZE = 128;
inline constexpr size_t LOG_FILE_ERROR_SIZE = 512;

// A closed sink with the defaults: mode "w", cap 0x200000, text kind. Null when memory runs
// out. log_file_free closes and frees it.
log_file *log_file_new();
void log_file_free(log_file *s);

// Closes what is open, expands $NAME and ${NAME} from the environment, joins a relative name
// to file_dir and makes it absolute; a name ending in ".pcap" opens a capture of log records
// (appending with mode "a"), any other a text file in the sink's mode. Either is made with
// mode 0600 (less the file-creation mask) when missing; appending, a line torn by an earlier
// run is ended first. Whoever may write a directory on the way may have put something there:
// the file is never written through a symbolic link, nor through a link in its path that
// others could have put or could replace, nor when it is not a regular file, nor, in a
// directory others can write, when it belongs to another user (neither the caller nor root) or
// has other names. 0, or -1 with the sink closed and log_file_get_error saying why. A null
// name is a fatal stop.
int log_file_open(log_file *s, const char *name);
// The directory of relative names (relative to the executable's directory when relative
// itself), created with its parents; 0.
int log_file_set_dir(log_file *s, const char *dir);
// The size cap, at least 1024 bytes; 0.
int log_file_set_max_size(log_file *s, int32_t n);
// Keeps n (2 or more) of the files this sink made in the open file's directory, the open file
// among them, deleting the others oldest (first by name) first. A file counts as the sink's
// only when its configured name can give its name (each variable any non-empty text), it is a
// regular file of the caller with no other name, and it begins as the sink writes its files
// (a line head, or a capture of log records): no other file is ever deleted. A name whose
// last part has no fixed text (variables only) prunes nothing. 0.
int log_file_set_max_num(log_file *s, int32_t n);
// The log file's key (cut to 127 bytes; empty clears it). A set key must be attached to every
// file the sink opens; when the virtual files have no encryption provider, or nothing is
// open, the result is -1, a message goes to the standard error stream, and the sink closes its
// file and writes nothing until the key is cleared or a file takes it.
int log_file_set_key(log_file *s, const char *key);
// "a" (append) or "w" (truncate at open); another text prints "mode %s err\n" with the
// set-up printer and gives -1.
int log_file_set_mode(log_file *s, const char *mode);
// Writes one text line (text holds len bytes from the function piece on, newline included)
// with its head; reopens a lost or deleted file, applies the size cap. Nothing in pcap mode
// or while closed. 0, or -1 when the line could not be written.
int log_file_write(log_file *s, uint32_t level, const char *tag, const char *text, size_t len);
// Closes the text file or the capture writer; the sink has no path afterwards.
void log_file_close(log_file *s);

const char *log_file_get_path(const log_file *s);  // "" while closed
// Why the last log_file_open failed ("refused, it is a symbolic link", "cannot be opened (No
// such file or directory)"); "" after one that succeeded.
const char *log_file_get_error(const log_file *s);
int32_t log_file_get_max_size(const log_file *s);
// The OS descriptor under the open text file, -1 when none. Async-signal-safe.
int log_file_get_fd(const log_file *s);

// Registers the sink with the logger for the file codes 20 to 24 and the open mode; called
// by platform start-up.
void log_file_sink_init();
