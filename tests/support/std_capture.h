// Captures what the process writes to one of its standard descriptors (1 or 2) while the
// object lives: the descriptor points at a temporary file until finish().
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace jt_test {

class StdCapture {
  public:
    explicit StdCapture(int fd) : fd_(fd) {
        fflush(stdout);
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(fd_);
        if (file_ != nullptr) dup2(fileno(file_), fd_);
    }
    ~StdCapture() {
        finish();
        if (file_ != nullptr) fclose(file_);
    }
    StdCapture(const StdCapture &) = delete;
    StdCapture &operator=(const StdCapture &) = delete;

    // Puts the descriptor back and returns what was written (again on later calls).
    const std::string &finish() {
        if (saved_ < 0) return text_;
        fflush(stdout);
        fflush(stderr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        if (file_ == nullptr) return text_;
        rewind(file_);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) text_.append(buf, n);
        return text_;
    }

  private:
    int fd_;
    int saved_ = -1;
    FILE *file_ = nullptr;
    std::string text_;
};

}  // namespace jt_test
