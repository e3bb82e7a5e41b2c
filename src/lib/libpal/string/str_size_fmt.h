// Numbers for people: sizes in powers of 1024, transfer rates, durations and clock texts.
#pragma once

#include <cstddef>
#include <cstdint>

// Every *_buf function formats into out (size bytes, terminator included) with the strict
// bounded formatting and returns out; a buffer too small for the text is logged and emptied.

// Size text. A non-zero divisor gives value / divisor rounded to the nearest (halves up).
// Without a divisor: values below 1024 as they are, others as "<n>.<tenth><unit>" with the
// unit K, M, G, T, P or E (1536 -> "1.5K", 1048575 -> "1024.0K"). 0 gives "0".
char *str_size_fmt_buf(uint64_t value, uint64_t divisor, char *out, size_t size);
// The same in a 21-byte buffer of the calling thread, overwritten by its next call.
const char *str_size_fmt(uint64_t value, uint64_t divisor);

// Bytes per second: "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S" or "%0.0fB/S".
char *str_speed_fmt_buf(double bytes_per_sec, char *out, size_t size);

// Seconds in words: "1 day 1 hour 1 minute" (no seconds once there are minutes) or
// "59.250 seconds". Negative, NaN and infinite values give the empty text.
char *str_duration_fmt_buf(double seconds, char *out, size_t size);

// Seconds as a clock with milliseconds: "01:01.500", "01:01:01.250", "1_01:01:01.000".
// Negative, NaN and infinite values give the empty text.
char *str_clock_fmt_buf(double seconds, char *out, size_t size);

// Hours in words with years of 8760 and months of 720 hours: "1 year 10 days 0 hour "
// (every part followed by a blank, the hours always present).
char *str_hours_fmt_buf(uint64_t hours, char *out, size_t size);

// "N/A" for all ones, else "%llu ns", "%0.3f us", "%0.3f ms" or "%0.3f s".
char *str_ns_fmt_buf(uint64_t ns, char *out, size_t size);
// "N/A" for all ones, else "%llu ms" or "%0.3f s".
char *str_ms_fmt_buf(uint64_t ms, char *out, size_t size);

// Counts in large-number units: "%llu B" below 1000, then "%0.2f Q" (thousands), "%0.2f W"
// (ten thousands) and from 10^8 on "%0.2f Y" (hundred millions).
char *str_count_cn_fmt_buf(uint64_t count, char *out, size_t size);
