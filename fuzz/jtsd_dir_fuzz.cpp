// Fuzzing harness of remote listings: any bytes as one listing block, walked line by line as
// short and as extended lines, and as single lines for the line parser.
//
// A listing block is outside input: no line may move a read or a write outside the block and
// its terminating NUL (the sanitizers report it), every entry handed out comes from a line that
// ended with a newline inside the block, and the walk ends at the end line, at a line without
// its newline or at the end of the block.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "libjtsd/sd_dir.h"
#include "liblog/liblog.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void walk(jtsd_cli_ctx *conn, const uint8_t *data, size_t size, bool extended) {
    conn->ver_ge_153 = extended ? 1 : 0;
    // The block exactly as the reader holds it: its bytes and one NUL after them.
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    cli_dir_ctx dir{};
    dir.kind = JTSD_HANDLE_DIR;
    dir.conn = conn;
    dir.buf = buf.data();
    dir.len = static_cast<int32_t>(strnlen(buf.data(), size));
    dir.pos = 0;
    int64_t entries = 0;
    for (;;) {
        jtsd_dirent *e = nullptr;
        const int st = cli_dir_next(&dir, &e);
        check(st == CLI_STATUS_OK || st == CLI_STATUS_NET_DATA_ERROR);
        if (e != nullptr) {
            check(e == &dir.ent);
            check(strnlen(e->name, sizeof(e->name)) < sizeof(e->name));
            check(strnlen(e->name2, sizeof(e->name2)) < sizeof(e->name2));
            if (!extended) check(e->st.st_ino == 0 && e->st.time_write_ns == 0);
            ++entries;
        } else if (st == CLI_STATUS_OK) {
            break;  // the end line
        }
        if (st != CLI_STATUS_OK && dir.pos != -1 &&
            memchr(buf.data() + dir.pos, '\n', static_cast<size_t>(dir.len - dir.pos)) == nullptr) {
            break;  // no line left that ends in the block
        }
        if (dir.pos == -1) break;  // the block is used up: the reader would fetch the next
        check(dir.pos >= 0 && dir.pos <= dir.len);
    }
    check(dir.count == entries);
    check(buf.back() == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int quiet = log2_set_level(nullptr, -1);
    (void)quiet;
    if (size > (1u << 20)) return 0;
    auto conn = std::make_unique<jtsd_cli_ctx>();
    walk(conn.get(), data, size, false);
    walk(conn.get(), data, size, true);
    // One line, as the status-entry reply is parsed.
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    jtsd_dirent e{};
    memset(&e, 0xA5, sizeof(e));
    const jtsd_dirent before = e;
    if (cli_dirent_parse(&e, 1, line.data()) != 0) {
        check(memcmp(&e, &before, sizeof(e)) == 0);
    } else {
        check(strnlen(e.name, sizeof(e.name)) < sizeof(e.name));
    }
    return 0;
}
