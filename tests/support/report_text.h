// Reading jtdd's reports in tests: the text without the terminal's colour sequences, and the
// two record lines.
#pragma once

#include <regex>
#include <string>

namespace jt_test {

inline std::string plain(const std::string &text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// The first pair of record lines of a report, or "".
inline std::string records(const std::string &err) {
    std::smatch m;
    const std::string text = plain(err);
    if (!std::regex_search(text, m,
                           std::regex("[0-9]+\\+[0-9]+ records in\n[0-9]+\\+[0-9]+ records out")))
        return "";
    return m.str();
}

}  // namespace jt_test
