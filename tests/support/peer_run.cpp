// Runs peer programs over test data and captures their output.
#include "support/peer_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace jt_test {

// popen runs cmd through /bin/sh and the loop reads until end of file; pclose waits for it. status
// is -1 when popen fails or the command did not exit normally, and otherwise its exit code.
std::string peer_output(const std::string &cmd, int *status) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        if (status != nullptr) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    const int st = pclose(f);
    if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string first_word(std::string_view text) {
    // With no blank, find_first_of gives npos and the whole text is kept; text that starts with a
    // blank gives "".
    const size_t end = text.find_first_of(" \t\r\n");
    return std::string(text.substr(0, end));
}

std::string peer_ok(const std::string &cmd) {
    int st = -1;
    // 2>&1 puts standard error in the output and so in the failure message.
    std::string out = peer_output(cmd + " 2>&1", &st);
    EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return out;
}

std::string peer_md5(const std::string &file) {
    // The path is quoted for the shell; md5sum prints the digest and then the name, so the first
    // word is the digest.
    return first_word(peer_ok("md5sum '" + file + "'"));
}

TempFile::TempFile(const void *data, size_t len) {
    char name[] = "/tmp/jt_test_XXXXXX";
    // mkstemp puts a unique name in place of XXXXXX and creates the file, which only the owner can
    // read or write.
    const int fd = mkstemp(name);
    if (fd < 0) return;  // path() stays empty and the peer run fails the test
    path_ = name;
    const auto *p = static_cast<const char *>(data);
    // The loop carries on after short writes and stops on an error, leaving the file short.
    while (len > 0) {
        const ssize_t w = write(fd, p, len);
        if (w <= 0) break;
        p += w;
        len -= static_cast<size_t>(w);
    }
    close(fd);
}

TempFile::~TempFile() {
    unlink(path_.c_str());
}

// Each byte becomes two lowercase digits, high nibble first: 0x3c gives "3c".
std::string to_hex(const void *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const auto *p = static_cast<const uint8_t *>(data);
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace jt_test
