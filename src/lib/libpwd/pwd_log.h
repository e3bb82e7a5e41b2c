// Log texts of the login library: names and addresses from peers, made safe for log lines.
#pragma once

#include <cstdio>
#include <string>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"

inline constexpr const char *LIBPWD_TAG = "pwd";

// A peer's text tab-escaped, so that it can neither start a line nor a field of its own in a
// log, and with no raw control byte left for a terminal to act on: where the tab escape keeps
// one after its backslash, and for DEL, the byte is written as xNN.
class pwd_log_text {
  public:
    explicit pwd_log_text(const char *text) {
        c_ptr<char, os_free> tab(str_escape_tab(text));
        if (!tab) return;
        for (const char *p = tab.get(); *p != '\0'; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c != 0x7f) {
                text_ += *p;
                continue;
            }
            char hex[8];
            snprintf(hex, sizeof(hex), c == 0x7f ? "\\x%02x" : "x%02x", c);
            text_ += hex;
        }
    }
    const char *c_str() const { return text_.c_str(); }

  private:
    std::string text_;
};
