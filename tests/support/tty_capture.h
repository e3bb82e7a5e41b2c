// A pseudo-terminal made by the test: programs that colour only a terminal see one where a
// standard descriptor would otherwise be a file or a pipe, and the bytes come back unchanged.
#pragma once

#include <string>
#include <thread>

namespace jt_test {

// One pseudo-terminal in raw mode (no newline translation, no echo), both ends close-on-exec.
// Throws std::runtime_error when none can be made.
class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    // Closes the test's own slave end: the master reads to its end once every other copy
    // (a child's, a dup2 of it) is closed too.
    void close_slave();
    // Everything written to the slave side until all its ends are closed.
    std::string read_all();

  private:
    int master_ = -1;
    int slave_ = -1;
};

// Puts a terminal in place of one of the process's standard descriptors (1 or 2) while the
// object lives, collecting what is written to it; finish() puts the descriptor back.
class TtyCapture {
  public:
    explicit TtyCapture(int fd);
    ~TtyCapture() { finish(); }
    TtyCapture(const TtyCapture &) = delete;
    TtyCapture &operator=(const TtyCapture &) = delete;

    // Puts the descriptor back and returns what was written (again on later calls).
    const std::string &finish();

  private:
    int fd_;
    int saved_ = -1;
    Pty pty_;
    std::thread reader_;  // drains the master, so a long text never blocks the writer
    std::string text_;
};

}  // namespace jt_test
