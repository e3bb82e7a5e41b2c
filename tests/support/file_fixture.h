// Scratch directories and small file helpers for tests of the file layers.
#pragma once

#include <string>
#include <vector>

namespace jt_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Whole-file helpers through the system calls (not through the code under test).
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
// Output (stdout) and exit status of a shell command.
int run_cmd(const std::string &cmd, std::string *out = nullptr);

}  // namespace jt_test
