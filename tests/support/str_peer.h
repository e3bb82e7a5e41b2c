// Asks Python's standard library (tests/support/str_peer.py) about text formats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jt_test {

// Lowercase hexadecimal of the bytes, and back.
std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

// One question: the mode and its fields (raw bytes, hex-encoded on the way).
struct PeerQuestion {
    std::string mode;
    std::vector<std::string> fields;
};

// Runs python3 over all questions at once and returns one answer line per question (see
// str_peer.py). Fails the calling test when python3 cannot run.
std::vector<std::string> ask_python_peer(const std::vector<PeerQuestion> &questions);

// Runs Debian's python3 with a script of tests/support once, the lines on its standard input,
// and returns its output lines, as many as were given. Fails the calling test when python3
// cannot run or answers another number of lines.
std::vector<std::string> run_python_lines(const std::string &script,
                                          const std::vector<std::string> &lines);

}  // namespace jt_test
