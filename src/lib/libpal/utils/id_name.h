// Id and name tables: rows of {id, pointer} looked up by id, by name, or filled by id.
#pragma once

#include <cstdint>

// One row: an id and its value (a name text, a function or any record). Tables may be in any
// order; the bsearch lookups need a table sorted by id (pl_id_name_sort).
struct pl_id_name {
    int32_t id;
    const void *ptr;
};

// Index of the row with the id, or -1: first row[id] when 0 <= id < count and it carries the
// id (tables indexed by id), else the first such row by linear search. Callers that keep
// functions or records in a table use this to tell a hit from a miss.
int pl_id_find(int32_t id, const pl_id_name *table, int count);
// The same direct try, then a binary search over a table sorted by id; among rows with equal
// ids it finds one of them, not necessarily the first.
int pl_id_find_bsearch(int32_t id, const pl_id_name *table, int count);

// The value of the row with the id (as pl_id_find). An id in no row gives the text
// "unkown(<id>)" in a 32-byte buffer of the calling thread that the next miss on the same
// thread overwrites; a value found in the table is returned as stored, null included.
const void *pl_id_2_name(int32_t id, const pl_id_name *table, int count);
// The same with pl_id_find_bsearch.
const void *pl_id_2_name_bsearch(int32_t id, const pl_id_name *table, int count);

// Sorts the rows by id, ascending (rows with equal ids in no particular order).
void pl_id_name_sort(pl_id_name *table, int count);

// Stores ptr as the value of the row with the id (as pl_id_find). Returns 0, or -1 when no row
// has the id (nothing changes then).
int pl_id_set_ptr(int32_t id, pl_id_name *table, int count, const void *ptr);

// The id of the first row whose value, read as a text, equals name byte for byte; rows with a
// null value are skipped. -1 when none matches or name is null.
int32_t pl_name_2_id(const char *name, const pl_id_name *table, int count);
