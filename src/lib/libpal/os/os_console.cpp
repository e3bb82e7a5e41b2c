// Coloured console output and the small standard-input helpers.
#include "libpal/os/os_console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libpal/os/os_retry.h"

namespace {

constexpr const char *k_reset = "\33[0m";
constexpr const char *k_white = "\33[37m";

constexpr const char *k_colours[] = {
    "",               // 0 plain
    k_white,          // 1
    "\33[07;37m",     // 2 inverse white
    "\33[32m",        // 3 green
    k_white,          // 4
    "\33[36m",        // 5 cyan
    k_white,          // 6
    "\33[01;33m",     // 7 bold yellow
    "\33[01;31m",     // 8 bold red
    "\33[01;07;31m",  // 9 bold inverse red
};

// Puts the terminal back the way it was found, however the wait ends.
class TermiosGuard {
  public:
    explicit TermiosGuard(int fd) : fd_(fd), saved_ok_(tcgetattr(fd, &saved_) == 0) {
        if (!saved_ok_) return;
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(fd_, TCSANOW, &raw);
    }
    ~TermiosGuard() {
        if (saved_ok_) tcsetattr(fd_, TCSANOW, &saved_);
    }
    TermiosGuard(const TermiosGuard &) = delete;
    TermiosGuard &operator=(const TermiosGuard &) = delete;

  private:
    int fd_;
    termios saved_{};
    bool saved_ok_;
};

}  // namespace

const char *os_colour_seq(int colour) {
    if (colour < 0 || colour >= static_cast<int>(std::size(k_colours))) return k_white;
    return k_colours[colour];
}

bool os_stream_wants_colour(FILE *stream) {
    if (stream == nullptr) return false;
    const char *no_colour = getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    // Asked at each write, not once: a descriptor can be pointed elsewhere while the process
    // runs, and the lines that carry colour are few.
    // isatty sets errno for anything else; a caller printing a failure may still want it.
    const int saved = errno;
    const int fd = fileno(stream);
    const bool tty = fd >= 0 && isatty(fd) == 1;
    errno = saved;
    return tty;
}

void os_fputs_colour(FILE *stream, int colour, const char *text) {
    if (stream == nullptr || text == nullptr) return;
    if (colour == 0 || !os_stream_wants_colour(stream)) {
        fputs(text, stream);
        return;
    }
    // The reset comes before the newlines that end the text: after them it would colour the
    // start of the next line (a shell prompt, a line of another program).
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '\n') --len;
    fprintf(stream, "%s%.*s%s%s", os_colour_seq(colour), static_cast<int>(len), text, k_reset,
            text + len);
}

int os_fprintf_colour(FILE *stream, int colour, const char *fmt, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) buf[0] = '\0';
    os_fputs_colour(stream, colour, buf);
    return 0;
}

char *os_read_line_stdin(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return nullptr;
    const int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (fgets(buffer, n, stdin) == nullptr) {
        buffer[0] = '\0';
        return nullptr;
    }
    return buffer;
}

void os_wait_key() {
    TermiosGuard guard(STDIN_FILENO);
    pollfd p{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        p.revents = 0;
        const int r = os_retry_eintr([&p] { return poll(&p, 1, 10); });
        // Readable, at its end, or not open at all: nothing more to wait for.
        if (r > 0 && p.revents != 0) return;
        if (r < 0) return;
    }
}
