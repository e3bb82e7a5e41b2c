// Asks Python's standard library (tests/support/str_peer.py) about text formats.
#include "support/str_peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace jt_test {

// Each byte becomes two digits, high half first: 0xA5 gives "a5", and empty input gives "".
std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : bytes) {
        r += kDigits[c >> 4];
        r += kDigits[c & 15];
    }
    return r;
}

std::string from_hex(std::string_view hex) {
    std::string r;
    // Digits are taken in pairs, so an odd last digit is ignored; a pair that does not start with
    // a hexadecimal digit makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        r += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return r;
}

std::vector<std::string> run_python_lines(const std::string &script,
                                          const std::vector<std::string> &lines) {
    static int serial = 0;
    // The process id and the call counter keep the file names of calls and of concurrent test
    // processes apart.
    const std::string base = ::testing::TempDir() + "/" + script + "_" + std::to_string(getpid()) +
                             "_" + std::to_string(serial++);
    const std::string in = base + ".in", out = base + ".out";
    {
        std::ofstream f(in, std::ios::binary);
        for (const auto &line : lines) f << line << '\n';
    }
    const std::string cmd = std::string("/usr/bin/python3 '") + JT_SOURCE_DIR + "/tests/support/" +
                            script + "' < '" + in + "' > '" + out + "'";
    // system returns a wait status, which is 0 only when the script exited with 0.
    const int rc = system(cmd.c_str());
    std::vector<std::string> answers;
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);) answers.push_back(line);
    // Both files are removed before the checks, so a failing check leaves none behind.
    remove(in.c_str());
    remove(out.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    EXPECT_EQ(answers.size(), lines.size()) << cmd;
    // Truncated or padded with empty lines, so callers can index answers by question even after a
    // failure.
    answers.resize(lines.size());
    return answers;
}

std::vector<std::string> ask_python_peer(const std::vector<PeerQuestion> &questions) {
    std::vector<std::string> lines;
    for (const auto &q : questions) {
        std::string line = q.mode;
        // Fields go as hexadecimal so that a tab or newline inside a field cannot break the line
        // into wrong fields or questions.
        for (const auto &field : q.fields) line += '\t' + to_hex(field);
        lines.push_back(line);
    }
    return run_python_lines("str_peer.py", lines);
}

}  // namespace jt_test
