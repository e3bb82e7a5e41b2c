// The jtdd command line: operands, flag lists, usage text and the signal callback.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>

#include "libdd/libdd.h"

// Flag lists: NUL-separated words ended by an empty word; a word's bit is its position.
extern const char k_dd_conv_words[];
extern const char k_dd_iflag_words[];
extern const char k_dd_oflag_words[];
extern const char k_dd_status_words[];

// Bit set of the comma-separated items of text in the word list (text is only read). An item
// outside the list is a crit log line "error: invalid arg [%s] in [%s]\n", which ends the
// program with status 1.
uint32_t parse_comma_flags(const char *text, const char *words, const char *keyword);

// Prints the usage text on out and flushes it: false when it could not be written.
bool dd_print_usage(FILE *out);

// Prints the usage text on the standard error stream and exits with status 1.
[[noreturn]] void dd_usage();

// Reads the operands argv[1..argc-1] into opt; argv is only read. Returns 0, or -1 when the
// usage text is due (an operand without '=', an unknown keyword or a bad value of a few
// keywords, among them a switch other than 0 or 1), after a line on the standard error stream
// that names the operand ("error: unknown operand [%s]" with the keyword or the argument
// without '=', "error: invalid value in [%s]" with the argument; secrets masked). A value
// outside its field's range is a crit log line (status 1).
int dd_parse_operands(int argc, const char *const *argv, dd_options *opt);

// Whether a status= operand among argv[1..argc-1] holds the word none (argv is only read).
bool dd_asks_status_none(int argc, const char *const *argv);

// The program's signal callback: 0 when it handled the signal, -1 when not. SIGUSR1 asks the
// running copy for its report; SIGINT, SIGQUIT and SIGTERM stop it (without a run they are left
// to the platform, which ends the process).
int dd_signal_callback(int signo);
// The run the signal callback acts on (null: none). Clearing it waits until no handler still
// looks at the old one, so it can be freed afterwards.
void dd_signal_ctx(dd_ctx *ctx);
