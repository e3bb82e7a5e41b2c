// Reading jtdd's reports in tests: the two record lines (of the text without the terminal's
// colour sequences).
#pragma once

#include <regex>
#include <string>

#include "support/text_check.h"

namespace jt_test {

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
