// Named pipes: a pair of FIFOs "<dir>/<name>_0" (client to server) and "<dir>/<name>_1"
// (server to client) that give a server and a client of the same user one stream each way.
//
// The FIFOs are private to their user: they are made with mode 0600, and an existing path is
// used only when it is a FIFO owned by the calling (effective) user without group or other
// access; anything else (another user's FIFO, one others may read or write, a symbolic link,
// a regular file) is refused with EPERM and a logged reason. Each end belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The directory of the FIFOs.
inline constexpr char os_name_pipe_dir[] = "/tmp";

// The server end. Descriptors are -1 until a client connects.
struct os_name_pipe_srv {
    char *path0;  // FIFO the server reads
    char *path1;  // FIFO the server writes
    int32_t rfd;  // read descriptor (pipe 0)
    int32_t wfd;  // write descriptor (pipe 1)
};

// The client end.
struct os_name_pipe_cli {
    int32_t wfd;  // write descriptor (pipe 0)
    int32_t rfd;  // read descriptor (pipe 1)
};

// Makes both FIFOs (or checks the ones that exist) and keeps their paths; null on failure.
os_name_pipe_srv *os_name_pipe_srv_new(const char *name);
// Waits for a client: opens pipe 0 for reading (blocks until a client opens it), then pipe 1
// for writing; flags are added to the open flags. Descriptors of an earlier client are closed
// first. 0, or -1 (logged, nothing left open).
int os_name_pipe_srv_wait_connect(os_name_pipe_srv *srv, int unused, int flags);
// Waits for a client when none is connected; 1 when one is, else 0.
int os_name_pipe_srv_is_connected(os_name_pipe_srv *srv, int unused, int flags);
// No wait on this system: -1.
int os_name_pipe_srv_wait(os_name_pipe_srv *srv, int timeout_ms);
// Always ready on this system: 0.
int os_name_pipe_srv_check(os_name_pipe_srv *srv);
// One read or write on the server's descriptors (interrupted calls repeated); the time-out is
// not used. Bytes, 0 at the end of data, or -1.
int64_t os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buf, size_t len, int timeout_ms);
int64_t os_name_pipe_srv_write(os_name_pipe_srv *srv, const void *data, size_t len);
// Closes the descriptors that are open, frees the paths and the record (the FIFOs stay). 0.
int os_name_pipe_srv_free(os_name_pipe_srv *srv);

// Opens pipe 0 for writing (blocks until the server reads), then pipe 1 for reading. Null on
// failure (logged; nothing left open).
os_name_pipe_cli *os_name_pipe_cli_open(const char *name);
int64_t os_name_pipe_cli_read(os_name_pipe_cli *cli, void *buf, size_t len, int timeout_ms);
int64_t os_name_pipe_cli_write(os_name_pipe_cli *cli, const void *data, size_t len);
// Closes both descriptors and frees the record. 0.
int os_name_pipe_cli_close(os_name_pipe_cli *cli);
