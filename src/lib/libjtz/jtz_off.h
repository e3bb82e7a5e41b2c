// The JTZ library's calls into its offset index and the "_off" side file.
//
// The index maps logical offsets (multiples of the index stride) to the file offsets of the
// records that start there. This build keeps no index yet: every look-up answers the first
// record, which makes reads walk records from there (correct, only slower), and nothing is
// written beside the image.
#pragma once

#include <cstdint>

struct jtz_file;

// The index state of an open image.
struct jtz_index {
    int32_t reserved;
};

// A read open: loads the index (trailer, else side file). 0, or -1 with the error set.
int jtz_index_open_read(jtz_file *f);
// A write open (and the first append to a new image): opens the side file, created afresh
// when create is set. Sets f->woff_open. 0, or -1 with the error set.
int jtz_index_open_write(jtz_file *f, int create);
// Closes the side file (it stays on disk) and frees the index. Safe twice.
void jtz_index_close(jtz_file *f);
// The image was emptied: every point after the first is gone.
void jtz_index_reset(jtz_file *f);
// The nearest known point at or below offset: its logical offset and the file offset of its
// record (the first record, at the header's end, when none is known).
void jtz_index_find(jtz_file *f, int64_t offset, int64_t *loff, int64_t *foff);
// A reader found the record of logical offset loff at foff.
void jtz_index_pass(jtz_file *f, int64_t loff, int64_t foff);
// The writer appended the record of logical offset loff at foff.
void jtz_index_append(jtz_file *f, int64_t loff, int64_t foff);
