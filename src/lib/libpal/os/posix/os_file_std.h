// The standard-stream drivers "stdin", "stdout" and "stderr" over descriptors 0, 1 and 2.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Handles: stdin 1, stdout 2, stderr 3 (descriptor + 1).
//
// The streams cannot seek, so each driver counts the bytes it moved. A positioned read at a
// later offset reads and drops the bytes up to it; one behind the count fails with ESPIPE
// (logged). A positioned write must come at the count (or give offset -1); any other offset
// fails with ESPIPE. Reads fill the buffer unless the stream ends first; writes write all.
int64_t os_std_file_read(uintptr_t h, void *buf, size_t len);
int64_t os_std_file_pread(uintptr_t h, void *buf, size_t len, int64_t offset);
int64_t os_std_file_write(uintptr_t h, const void *buf, size_t len);
int64_t os_std_file_pwrite(uintptr_t h, const void *buf, size_t len, int64_t offset);
// Bytes moved so far through the driver of handle h (1, 2 or 3).
int64_t os_std_file_position(uintptr_t h);
// Standard input from a regular file or a disk is read at offsets, which never move its
// descriptor. At the end of a run that read it, this moves the descriptor on from where it
// stood by the bytes the run consumed, so that the next command given the same input goes on
// after them, as after dd ("(jtdd bs=1 skip=100 count=0; jtdd of=x) < f"). A stream has
// consumed what it read: nothing is done. 0, or -1 with errno when the descriptor cannot move.
int os_std_in_consumed(int64_t bytes);

// Reading forward on a descriptor that cannot seek (standard input, a pipe or FIFO, a
// terminal), with pos counting the bytes read from it so far. os_stream_read reads until len
// bytes or the end and adds them to pos; -1 when the first read fails. os_stream_pread reads
// at offset: the bytes from pos up to it are read and dropped (0 when the stream ends first);
// an offset behind pos fails with ESPIPE and a log line; offset -1 reads at pos.
// A write to a stream at offset: 0 when offset is -1 or the stream's position pos, else -1
// with ESPIPE and a log line (a stream cannot seek).
int os_stream_write_at(const std::atomic<int64_t> &pos, int64_t offset);
// A stop word for the transfers of fd (null: none): while a read waits for data, a non-zero
// word ends it with the bytes it has, or -1 (EINTR) when it has none; while a write waits for
// room, it fails the write (-1, EINTR). Only descriptors below 1024 can have one.
void os_stream_set_stop(int fd, const std::atomic<uint32_t> *stop);
// A stream of fd opens or closes: a read failure kept for the number before is dropped.
void os_stream_forget(int fd);
// Writes all of buf to the stream fd unless it fails or is stopped, adding what went out to
// pos; the count written, or -1 when nothing went out or a stop came.
int64_t os_stream_write(int fd, std::atomic<int64_t> &pos, const void *buf, size_t len);
// A read that fails after some bytes gives those bytes; the failure is kept for fd and given
// by its next read (a socket reports a reset only once: the read after it sees an end).
int64_t os_stream_read(int fd, std::atomic<int64_t> &pos, void *buf, size_t len);
int64_t os_stream_pread(int fd, std::atomic<int64_t> &pos, void *buf, size_t len, int64_t offset);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
// process opens later takes a standard number (and receives the console's lines). A closed
// input is opened write-only and a closed output read-only: reading or writing them still
// fails (EBADF) as it did while they were closed. Returns how many were opened, or -1 when
// /dev/null cannot be opened. Meant for the first step of start-up.
int os_std_fds_fill_closed();
