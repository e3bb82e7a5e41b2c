// The text vector str_vector, splitting texts into it, and double-NUL lists.
//
// A vector belongs to one owner and does not lock.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
    STR_VEC_OWNED = 0x1,      // items are copies owned by the vector
    STR_VEC_BORROWED = 0x4,   // items are the caller's pointers (set when no low bit is given)
    STR_VEC_ICASE = 0x10,     // str_vector_find ignores letter case
    STR_VEC_NO_EMPTY = 0x20,  // pushing an empty text does nothing
    STR_VEC_UNIQUE = 0x40,    // pushing a text already present does nothing
};

struct str_vector {
    char **items;       // after a split followed by a null entry
    int64_t top;        // number of items
    int64_t capacity;   // allocated entries (0, then 16, doubling)
    int32_t flags;      // STR_VEC_*
    int32_t allocated;  // 1 when made by str_vector_new
    char *data;         // private copy of the text last split, owned
    int64_t data_size;  // bytes available in data
};
static_assert(sizeof(str_vector) == 48);

// Starts an embedded vector (no storage yet).
void str_vector_init(str_vector *vec, int32_t flags);
// A new vector, or null.
str_vector *str_vector_new(int32_t flags);
// Frees owned items, the item array and the private copy; top and capacity become 0 and the
// record stays usable.
void str_vector_exit(str_vector *vec);
// Exit, then frees a record made by str_vector_new. Null accepted.
void str_vector_free(str_vector *vec);
// Appends text (a copy for an owning vector): 0, also when STR_VEC_NO_EMPTY or
// STR_VEC_UNIQUE leave it out; -1 when out of memory or text is null (logged).
int str_vector_push_back(str_vector *vec, const char *text);
// Index of the first item equal to text (ignoring case with STR_VEC_ICASE), or -1.
int64_t str_vector_find(const str_vector *vec, const char *text);
int64_t str_vector_find_case(const str_vector *vec, const char *text);  // always strcmp
int64_t str_vector_ifind(const str_vector *vec, const char *text);      // always ignores case
// Removes every item equal to text, keeping the order of the others: 0, or -1 when none.
int str_vector_remove(str_vector *vec, const char *text);
// Sorts the items by text (strcmp).
void str_vector_sort(str_vector *vec);
// Keeps one of each run of equal neighbouring items.
void str_vector_unique(str_vector *vec);
// Stores a null entry after the last item: 0, or -1 when out of memory.
int str_vector_terminate(str_vector *vec);

// ---- Splitting ----------------------------------------------------------------------------
// Each empties the vector first and ends its items with a null entry; 0 or -1. Fields follow
// strsep: adjacent separators give empty fields, which STR_VEC_NO_EMPTY drops. With count > 0
// at most count fields are made: after count - 1 the unsplit rest is the last one.

// The core: delim is a set of characters, or one whole text when is_text is non-zero. text
// is changed; the items point into it (or are copies in an owning vector).
int str_split_imp(char *text, const char *delim, int is_text, int count, str_vector *vec);
// Splits the vector's private copy of text.
int str_split_copy_imp(const char *text, const char *delim, int is_text, int count,
                       str_vector *vec);
int str_split(const char *text, const char *seps, str_vector *vec);
int str_split_n(const char *text, const char *seps, int count, str_vector *vec);
int str_split_inplace(char *text, const char *seps, str_vector *vec);
int str_split_inplace_n(char *text, const char *seps, int count, str_vector *vec);
// Splits a private copy at seps outside quotes: each character of quotes switches between
// inside and outside; the quote characters stay in the items; a final empty item is not
// added. An odd number of quote characters logs "syntax error" and gives -1.
int str_split_escape(const char *text, const char *seps, const char *quotes, str_vector *vec);

// ---- Double-NUL lists ---------------------------------------------------------------------
// Texts one after another, each with its NUL, ended by an empty text.

// Stores pointers to the items of list in array: the number of items, or -1 (logged) when
// there are more than max. *total (may be null) receives the list's size in bytes with its
// final NUL. A null list or array is a fatal stop.
int str_split_zz(const char *list, const char **array, int max, size_t *total);
// Pushes the items of list until the empty item or until length bytes are used up (length
// -1: no limit); an item not ended within length is left out. 0, or -1 when a push failed.
int str_split_zz_vec(const char *list, int64_t length, str_vector *vec);
// Offset of the terminating double NUL within limit bytes (0: 65536), or -1 when none.
int64_t str_zz_len(const char *list, int64_t limit);
