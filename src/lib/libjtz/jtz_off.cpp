// The JTZ library's calls into its offset index: without an index every walk starts at the
// first record.
#include "libjtz/jtz_off.h"

#include "libjtz/jtz_inter.h"

int jtz_index_open_read(jtz_file *f) {
    f->off_loaded = 1;
    return 0;
}

int jtz_index_open_write(jtz_file *f, int) {
    f->woff_open = 1;
    return 0;
}

void jtz_index_close(jtz_file *f) {
    f->woff_open = 0;
}

void jtz_index_reset(jtz_file *) {}

void jtz_index_find(jtz_file *, int64_t, int64_t *loff, int64_t *foff) {
    *loff = 0;
    *foff = JTZ_HEAD_SIZE;
}

void jtz_index_pass(jtz_file *, int64_t, int64_t) {}

void jtz_index_append(jtz_file *, int64_t, int64_t) {}
