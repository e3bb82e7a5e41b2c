// Small in-place text operations on NUL-terminated byte strings.
#include "libpal/string/str_tool.h"

#include <cstring>

namespace {

// Bytes of 0x80 and above are never white space.
constexpr bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

char *str_trim(char *text) {
    if (text == nullptr) return text;
    size_t len = strlen(text);
    while (len > 0 && is_space(static_cast<unsigned char>(text[len - 1]))) --len;
    size_t start = 0;
    while (start < len && is_space(static_cast<unsigned char>(text[start]))) ++start;
    memmove(text, text + start, len - start);
    text[len - start] = '\0';
    return text;
}
