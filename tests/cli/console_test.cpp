// What jtdd prints as a person at a terminal sees it and as a script reading a pipe or a file
// gets it: colour on a terminal only, decided for the standard output and the standard error
// each on its own, and never with NO_COLOR set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/run_cmd.h"

namespace {

using jt_test::ScratchDir;

// One coloured line of jtdd's and the stream it goes to.
struct Line {
    const char *name;
    std::vector<std::string> args;  // the files a, b and the missing file x are in the dir
    bool on_err;                    // standard error, else standard output
    std::string seq;                // its colour on a terminal
    std::string text;               // the line without colour
};

// Where the two standard streams go, and the environment's NO_COLOR.
struct Setting {
    const char *name;
    bool out_tty, err_tty;
    const char *no_color;  // "" counts as not set
};

// The line holding text starts with seq (a logger line has its prefix pieces before the text)
// and the reset comes right before its newline, so that the next line starts uncoloured.
bool coloured(const std::string &got, const std::string &seq, const std::string &text) {
    const std::string bare = text.substr(0, text.size() - 1);  // without its newline
    const size_t at = got.find(bare + "\33[0m\n");
    if (at == std::string::npos) return false;
    const size_t line = at == 0 ? 0 : got.rfind('\n', at - 1) + 1;  // npos + 1 is 0
    return got.compare(line, seq.size(), seq) == 0;
}

TEST(ConsoleColour, PlainWhenPipedColouredAtATerminal) {
    ScratchDir d;
    jt_test::write_file(d / "a", "abcdef");
    jt_test::write_file(d / "b", "abcxef");
    const std::string a = d / "a", b = d / "b", x = d / "x";
    const Line lines[] = {
        {"digest of a hash run",
         {"if=" + a, "hash_mode=sha256"},
         false,
         "\33[07;37m",
         "SHA256: bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721\n"},
        {"running digest of a copy",
         {"if=" + a, "of=" + d / "c", "status=md5"},
         false,
         "\33[07;37m",
         "MD5: e80b5017098950fc58aad83c8c14978e\n"},
        {"report of a comparison",
         {"if=" + a, "of=" + b, "diff_mode=byte"},
         false,
         "\33[07;37m",
         "diff_same=[NO not same!!!]\n"},
        {"error of the copy",
         {"if=" + x, "of=/dev/null"},
         true,
         "\33[01;31m",
         "open [" + x + "] error: No such file or directory\n"},
        {"error line of the logger",
         {"if=" + a, "of=/dev/null", "conv=bogus"},
         true,
         "\33[01;07;31m",
         "error: invalid arg [bogus] in [conv]\n"},
    };
    const Setting settings[] = {
        {"both piped", false, false, ""},
        {"both at a terminal", true, true, ""},
        {"output at a terminal, errors piped", true, false, ""},
        {"output piped, errors at a terminal", false, true, ""},
        {"both at a terminal with NO_COLOR", true, true, "1"},
    };
    for (const Setting &s : settings) {
        for (const Line &l : lines) {
            SCOPED_TRACE(std::string(s.name) + ": " + l.name);
            const auto r = jt_test::run_cmd_tty(JTDD_PATH, l.args, s.out_tty, s.err_tty,
                                                {std::string("NO_COLOR=") + s.no_color});
            const std::string &got = l.on_err ? r.err : r.out;
            const bool tty = l.on_err ? s.err_tty : s.out_tty;
            if (tty && s.no_color[0] == '\0') {
                EXPECT_TRUE(coloured(got, l.seq, l.text)) << got;
            } else {
                EXPECT_NE(got.find(l.text), std::string::npos) << got;
                EXPECT_EQ(got.find('\33'), std::string::npos) << got;
            }
            // The other stream is plain unless it is a terminal too.
            const std::string &other = l.on_err ? r.out : r.err;
            if (!(l.on_err ? s.out_tty : s.err_tty) || s.no_color[0] != '\0') {
                EXPECT_EQ(other.find('\33'), std::string::npos) << other;
            }
        }
    }
}

}  // namespace
