// Texts of points in time in fixed layouts, and the parsing of time texts back to seconds.
//
// Layouts by type number (local time unless a function says UTC):
//   0 "YYYY-MM-DD hh:mm:ss"            1  type 0 + ".mmm"    2  type 0 + ".uuuuuu"
//   3 type 0 + ".nnnnnnnnn"            4 "hh:mm:ss"           5  type 4 + ".mmm"
//   6 "YYYYMMDDhhmmss"                 7  type 6 + "mmm"      8  type 6 + "uuuuuu"
// Fractions are cut from the nanoseconds, never rounded up into the next second. Formatting
// is bounded: a text that does not fit empties the buffer and is logged. Conversions use the
// reentrant system calls, so every function here may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// The layout of type for the broken-down time tm and nsec (0..999,999,999). Another type is
// logged ("invalid type=%d") and leaves buf unchanged. Returns buf.
char *os_get_time_type2(const tm *tm, int64_t nsec, int type, char *buf, size_t size);
// The pair in local time (UTC for _utc); buf stays empty when the seconds cannot be
// converted. Returns buf.
char *os_time_2_str(const timespec *ts, int type, char *buf, size_t size);
char *os_time_2_str_utc(const timespec *ts, int type, char *buf, size_t size);
// The realtime clock now, as os_time_2_str.
char *os_get_now_time_type(int type, char *buf, size_t size);
// The same into a 64-byte buffer of the calling thread, overwritten by its next call.
char *os_time_2_str_static(const timespec *ts, int type);
char *os_get_now_time_type_static(int type);

// Type 0 of seconds in local time; "0000-00-00 00:00:00" when it cannot be converted.
char *os_time_sec_2_str(int64_t seconds, char *buf, size_t size);
// The same into a 24-byte buffer of the calling thread.
char *os_time_sec_2_str_static(int64_t seconds);
// "YYYY-MM-DD" of local time now ("today") or 7, 30 or 365 days ago ("last_week",
// "last_mon", "last_year"); "0000-00-00" when it cannot be converted. Any other word leaves
// buf unchanged. Returns buf.
char *os_date_word_2_str(const char *word, char *buf, size_t size);
// "seconds.microseconds" from start_us (an os_get_mono_us reading) to now. Returns buf.
char *os_elapsed_us_str(uint64_t start_us, char *buf, size_t size);

// Parses text into *tm (year - 1900, month - 1, tm_isdst -1). Kind 0 reads
// "%d-%d-%d %d:%d:%d"; kind 6 the 14 leading digits of type 6 (more text may follow).
// 0, or -1 for a malformed or short text, a number out of range or another kind.
int os_time_str_parse(const char *text, int kind, tm *tm);
// Seconds since the epoch of the text read as local time (mktime) or UTC (timegm); 0 when
// it cannot be parsed.
int64_t os_time_str_2_local(const char *text, int kind);
int64_t os_time_str_2_utc(const char *text, int kind);
// os_time_str_2_local with kind 0.
int64_t os_time_str_2_sec(const char *text);
