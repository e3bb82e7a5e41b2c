// Scratch directories and small file helpers for tests of the file layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/run_cmd.h"

namespace jt_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction;
// a removal that fails fails the running test.
class ScratchDir {
  public:
    ScratchDir();
    // A fresh directory below parent instead (for a given file system: $TMPDIR may be a tmpfs).
    explicit ScratchDir(const std::string &parent);
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string operator/(const std::string &name) const { return file(name); }
    // Writes content to name below the directory, making the directories on the way.
    void put(const std::string &name, const std::string &content) const;

  private:
    std::string path_;
};

// Whole-file helpers through the system calls (not through the code under test).
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
// The permission bits of the file (mode & 0777), or -1 when it does not exist.
int file_mode(const std::string &path);
// random_bytes (peer_run.h) as a string: n pseudo-random bytes chosen by seed, file contents that
// differ from each other and from any fill value.
std::string random_string(size_t n, uint32_t seed);
// s with the bytes at the given offsets changed (each one differs from the old byte).
std::string changed(std::string s, const std::vector<size_t> &at);

}  // namespace jt_test
