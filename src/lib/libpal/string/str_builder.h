// The growing text str_builder and the recent-lines buffer str_tail.
//
// Neither locks: each belongs to one owner.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// A NUL-terminated text that grows as bytes are appended. text[length] is always NUL and
// the bytes from length to capacity are zero whenever the storage was made or grown.
struct str_builder {
    char *text;
    int64_t length;
    int64_t capacity;
};
static_assert(sizeof(str_builder) == 24);

// A builder with 4096 zeroed bytes, or null when out of memory.
str_builder *str_builder_new();
// Frees text and record; null accepted.
void str_builder_free(str_builder *b);
// For builders that held key material: zeroes the whole storage (also what a reset left
// behind), then frees. Blocks left behind when the builder grew were zeroed at that time.
void str_builder_wipe_free(str_builder *b);
// Frees the record and hands the text to the caller (os_free); an empty builder frees its
// text too and gives null.
char *str_builder_detach(str_builder *b);
// Like str_builder_detach, but an empty builder gives a new empty text (null only when out
// of memory).
char *str_builder_detach_str(str_builder *b);
// Empties the text and keeps the storage.
void str_builder_reset(str_builder *b);
// The text, or null when it is empty. Valid until the next change.
char *str_builder_get(const str_builder *b);
// Appends n bytes: 0, or -1 when out of memory with the builder unchanged. bytes may point
// into the builder's own text.
int str_builder_add(str_builder *b, const void *bytes, size_t n);
int str_builder_add_str(str_builder *b, const char *text);  // null text adds nothing
int str_builder_add_chr(str_builder *b, char ch);
// Appends ch unless the text is non-empty and already ends with it.
int str_builder_add_chr_not_exist_tail(str_builder *b, char ch);
// Appends the formatted text. Returns its length; a negative result (format error, or out
// of memory) appended nothing.
int str_builder_vprintf(str_builder *b, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
int str_builder_printf(str_builder *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Removes the last character of a non-empty text.
void str_builder_del_last(str_builder *b);
// Removes the last min(n, length) characters, zeroing them.
void str_builder_del_tail(str_builder *b, size_t n);
// Replaces every occurrence of from by to: 0, or -1 (builder unchanged) when the new text
// cannot be made or from is empty.
int str_builder_replace(str_builder *b, const char *from, const char *to);

// The most recent whole lines of a log in a fixed caller buffer.
struct str_tail {
    char *text;     // the caller's buffer
    uint64_t size;  // its size in bytes
    uint64_t used;  // length of the kept text
};

// Empty text in buffer (size bytes, at least 1), used 0.
void str_tail_init(str_tail *tail, char *buffer, size_t size);
// Appends text, dropping the oldest whole lines until it fits. Returns the appended copy
// inside the buffer, or null (nothing changed) when dropping whole lines cannot make room.
char *str_tail_add(str_tail *tail, const char *text);
