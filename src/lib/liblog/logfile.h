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

// A closed sink with the defaults: mode "w", cap 0x200000, text kind. Null when memory runs
// out. log_file_free closes and frees it.
log_file *log_file_new();
void log_file_free(log_file *s);

// Closes what is open, expands $NAME and ${NAME} from the environment, joins a relative name
// to file_dir and makes it absolute; a name ending in ".pcap" opens a capture of log records
// (appending with mode "a"), any other a text file in the sink's mode. 0, or -1 with the sink
// closed. A null name is a fatal stop.
int log_file_open(log_file *s, const char *name);
// The directory of relative names (relative to the executable's directory when relative
// itself), created with its parents; 0.
int log_file_set_dir(log_file *s, const char *dir);
// The size cap, at least 1024 bytes; 0.
int log_file_set_max_size(log_file *s, int32_t n);
// Keeps n files of the sink's name pattern in file_dir (n of 2 or more, with a file_dir):
// deletes the oldest by name, never the open file, which counts among the n. A pattern with
// no fixed text (a name made of variables only) prunes nothing. 0.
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
int32_t log_file_get_max_size(const log_file *s);
// The OS descriptor under the open text file, -1 when none. Async-signal-safe.
int log_file_get_fd(const log_file *s);

// Registers the sink with the logger for the file codes 20 to 24 and the open mode; called
// by platform start-up.
void log_file_sink_init();
