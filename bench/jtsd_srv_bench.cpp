// Serving rate of the stand-in remote file server: 2 MiB reads and writes over one loopback
// connection with the methods "none" and "lz4" (the replies are received whole, not unpacked),
// so that a slow stand-in is not taken for a slow client in the remote driver's benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libpal/memory/random.h"
#include "libpal/os/os_file_flag.h"
#include "support/jtsd_srv/jtsd_srv.h"
#include "support/jtsd_srv/jtsd_test_conn.h"

namespace {

using jt_test::JtsdTestConn;

// The file is 32 blocks of 2 MiB.
constexpr uint32_t kBlock = 2 << 20;
constexpr uint64_t kFile = 64ull << 20;

// One server for the whole run over a 64 MiB file: half random bytes, half zeros per block.
struct Setup {
    // The first half of each 2 MiB block is random and the second half zero, and this one block is
    // written 32 times. A short write aborts the whole run.
    Setup() {
        char tmpl[] = "/tmp/jtsd_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        const int fd = open((dir + "/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string block(kBlock, '\0');
        pl_random_str(block.data(), kBlock / 2);
        for (uint64_t off = 0; off < kFile; off += kBlock) {
            if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) abort();
        }
        close(fd);
        jt_test::JtsdSettings s;
        s.root = dir;
        s.log_requests = false;
        server = std::make_unique<jt_test::JtsdServer>(s);
    }
    // Stops the server before removing its file and directory.
    ~Setup() {
        server.reset();
        unlink((dir + "/f").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    std::unique_ptr<jt_test::JtsdServer> server;
};

// A function-local static, so the file and server are built on first use, shared by all
// benchmarks, and torn down at exit.
Setup &setup() {
    static Setup s;
    return s;
}

// Reply layouts. A field's index here is its index in the output array, so s[2] is "fd" for an
// open and "len" for a read.
constexpr blobmsg_field kOpen[] = {{"errno", BLOBMSG_INT32}, {"errno_str", BLOBMSG_STRING},
                                   {"fd", BLOBMSG_INT64}};
constexpr blobmsg_field kRead[] = {{"errno", BLOBMSG_INT32}, {"errno_str", BLOBMSG_STRING},
                                   {"len", BLOBMSG_INT32},   {"flags", BLOBMSG_INT32},
                                   {"data", BLOBMSG_DATA}};
constexpr blobmsg_field kWrite[] = {
    {"errno", BLOBMSG_INT32}, {"errno_str", BLOBMSG_STRING}, {"len", BLOBMSG_INT32}};

// A connection with the method chosen and the file open: its descriptor, or 0.
uint64_t prepare(JtsdTestConn &c, const char *method) {
    // The method name is sent with a trailing NUL byte, so "lz4" goes out as 4 bytes.
    const std::string name = std::string(method) + std::string(1, '\0');
    blob_attr *s[5];
    // The first request chooses the method and the second opens /f for reading and writing. If
    // either fails, the function returns 0.
    if (c.request(20, {JtsdTestConn::i64("fd", 0), JtsdTestConn::i32("cmd", 10001),
                       JtsdTestConn::i32("len", static_cast<uint32_t>(name.size())),
                       JtsdTestConn::data("data", name)}) != CLI_STATUS_OK ||
        c.request(10, {JtsdTestConn::str("path", "/f"), JtsdTestConn::i64("mode", OS_FILE_O_RDWR)},
                  kOpen, 3, s) != CLI_STATUS_OK) {
        return 0;
    }
    return blobmsg_get_u64(s[2]);
}

void BM_ServeRead(benchmark::State &state, const char *method) {
    JtsdTestConn c(setup().server->port());
    const uint64_t fd = prepare(c, method);
    if (fd == 0) {
        state.SkipWithError("stand-in did not open the file");
        return;
    }
    uint64_t off = 0;
    blob_attr *s[5];
    // Each read asks for a full block and counts as failed unless the reply's len is 2 MiB. The
    // offset wraps, so after 32 reads it is back at 0 ((62 MiB + 2 MiB) % 64 MiB = 0).
    for (auto _ : state) {
        if (c.request(29, {JtsdTestConn::i64("fd", fd), JtsdTestConn::i32("len", kBlock),
                           JtsdTestConn::i64("offset", off)},
                      kRead, 5, s) != CLI_STATUS_OK ||
            blobmsg_get_u32(s[2]) != kBlock) {
            state.SkipWithError("read failed");
            return;
        }
        off = (off + kBlock) % kFile;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BM_ServeWrite(benchmark::State &state) {
    JtsdTestConn c(setup().server->port());
    const uint64_t fd = prepare(c, "none");
    const std::string data(kBlock, 'w');
    blob_attr *s[3];
    // Writes the same 2 MiB of 'w' at offset 0 every time, overwriting the first block of the
    // shared file.
    for (auto _ : state) {
        if (c.request(30, {JtsdTestConn::i64("fd", fd), JtsdTestConn::i32("flags", 0),
                           JtsdTestConn::i32("len", kBlock), JtsdTestConn::i64("offset", 0),
                           JtsdTestConn::data("data", data)},
                      kWrite, 3, s) != CLI_STATUS_OK) {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// Real time includes the wait for the server's replies, which the calling thread's CPU time does
// not count.
BENCHMARK_CAPTURE(BM_ServeRead, none, "none")->UseRealTime();
BENCHMARK_CAPTURE(BM_ServeRead, lz4, "lz4")->UseRealTime();
BENCHMARK(BM_ServeWrite)->UseRealTime();

}  // namespace
