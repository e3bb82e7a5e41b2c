// Scratch directories and small file helpers for tests of the file layers.
#include "support/file_fixture.h"

#include "support/peer_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace jt_test {

namespace {
std::string tmp_dir() {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmp && *tmp ? tmp : "/tmp";
}
}  // namespace

ScratchDir::ScratchDir() : ScratchDir(tmp_dir()) {}

ScratchDir::ScratchDir(const std::string &parent) {
    std::string tmpl = parent + "/jt_test_XXXXXX";
    // mkdtemp rewrites the six X's in place, so it needs a writable NUL-terminated copy rather
    // than the string's own buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failure is reported to the
    // running test instead.
    std::filesystem::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "removing " << path_ << ": " << ec.message();
}

void ScratchDir::put(const std::string &name, const std::string &content) const {
    const std::filesystem::path full = file(name);
    // Makes the parents of nested names such as "a/b/c.txt" first.
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
}

void write_file(const std::string &path, const std::string &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open for writing failed: " + path);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write of 0 bytes counts as failure too, so the loop cannot spin; a short write is
        // resumed from done.
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("write failed: " + path);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string read_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("open for reading failed: " + path);
    std::string out;
    char buf[65536];
    // Reading stops at end of file and at the first error alike, so an error gives back what was
    // read so far.
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

int file_mode(const std::string &path) {
    struct stat st {};
    // stat follows symbolic links, so a link reports its target's bits.
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::string changed(std::string s, const std::vector<size_t> &at) {
    // XOR with 0x5a changes each listed byte; an offset listed twice changes it back, and every
    // offset must be below s.size().
    for (size_t i : at) s[i] = static_cast<char>(s[i] ^ 0x5a);
    return s;
}

}  // namespace jt_test
