// Captures the lines logged while it lives, through the logger's replacement hook.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jt_test {

struct LoggedLine {
    uint32_t flags;
    std::string tag;
    std::string func;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LoggedLine> &lines() const { return lines_; }
    // Number of lines at the given level whose text holds the fragment.
    int count(uint32_t level, const std::string &fragment) const;
    bool has(uint32_t level, const std::string &fragment) const { return count(level, fragment) > 0; }
    std::string dump() const;
    void clear() { lines_.clear(); }

private:
    std::vector<LoggedLine> lines_;
};

}  // namespace jt_test
