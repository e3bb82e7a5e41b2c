// Coloured console output and the small standard-input helpers.
#pragma once

#include <cstddef>
#include <cstdio>

// Colour numbers: 0 plain, 2 inverse white, 3 green, 5 cyan, 7 bold yellow, 8 bold red,
// 9 bold inverse red; 1, 4, 6 and any other number white.
enum : int {
    OS_COLOUR_NONE = 0,
    OS_COLOUR_INVERSE = 2,
    OS_COLOUR_GREEN = 3,
    OS_COLOUR_CYAN = 5,
    OS_COLOUR_YELLOW = 7,
    OS_COLOUR_RED = 8,
    OS_COLOUR_RED_INVERSE = 9,
};

// The escape sequence that starts a colour; "" for colour 0.
const char *os_colour_seq(int colour);

// Whether text written to the stream may carry colour sequences: only when the stream is a
// terminal and the environment holds no NO_COLOR (an empty one counts as none). A file, a pipe
// or a memory stream gets plain text, so what a script reads holds no escape bytes.
bool os_stream_wants_colour(FILE *stream);

// Colour 0, or a stream that wants no colour (above), gets the text unchanged; otherwise the
// colour's sequence, the text and "\33[0m" are written.
void os_fputs_colour(FILE *stream, int colour, const char *text);
// Formats into an 8192-byte buffer (longer text is cut) and writes it with os_fputs_colour.
// Returns 0.
int os_fprintf_colour(FILE *stream, int colour, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Reads one line from the standard input into buffer (fgets; the newline is kept). Returns
// buffer, or null at end of input or on an error, with buffer emptied.
char *os_read_line_stdin(char *buffer, size_t size);

// Waits until a key can be read from the standard input, with the terminal in non-canonical
// mode without echo meanwhile; the key is left unread. Returns at once when the standard
// input is at its end or closed.
void os_wait_key();
