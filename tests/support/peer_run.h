// Runs peer programs (md5sum, base64, iconv, ...) over test data and captures their output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jt_test {

// Runs cmd through the shell and returns its standard output; *status gets the exit status.
std::string peer_output(const std::string &cmd, int *status = nullptr);
// The first blank-separated word of a peer's output (the digest of a "*sum" line).
std::string first_word(std::string_view text);
// Runs cmd through the shell and returns its standard output and error together; a status
// other than 0 fails the calling test, with the command and what it said.
std::string peer_ok(const std::string &cmd);
// md5sum's digest of a file.
std::string peer_md5(const std::string &file);

// A temporary file holding the given bytes; removed when destroyed.
class TempFile {
  public:
    explicit TempFile(const void *data, size_t len);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
std::string to_hex(const void *data, size_t n);

}  // namespace jt_test
