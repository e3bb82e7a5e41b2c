// Masking of credentials and keys in texts bound for logs (command-line operands, URLs).
#pragma once

#include <cstddef>

// Writes text into out (size bytes) with its secrets replaced, for one command-line argument
// or one URL:
//  - URL credentials: the login of each URL in the text ("scheme://", also written with back
//    slashes, or a named server's "///"), found by the URL parser's own rule
//    (url_authority_of: up to the last '@' of the authority), becomes "user:pwd@" when it held
//    a ':', else "user@";
//  - the values of the items named "key", "password", "pwd", "cookie" and "proxy_url"
//    (letters in any case) become "_". An item starts at the beginning of the text or after
//    '?', '&' or white space, its name ends at '=', and its value runs to the next '&' or the
//    end of the text, so a value holding blanks or '#' is masked whole.
// A null text counts as "". Returns the length of the masked text; when it does not fit,
// out holds its first size - 1 bytes and the result is -1. A null out or size 0 gives -1.
int str_mask_secrets(const char *text, char *out, size_t size);

// Overwrites in place, with '*' byte for byte, the same parts str_mask_secrets hides: the
// login of each URL (up to its '@', which stays) and the value of each secret item. The text
// keeps its length, so an argument of the process can be wiped where it lies and the process
// list shows no secret. Returns the number of non-empty parts wiped (0 for a null text).
int str_wipe_secrets(char *text);

// The texts that replace masked parts.
constexpr const char *STR_MASK_VALUE = "_";
constexpr const char *STR_MASK_USER_PWD = "user:pwd@";
constexpr const char *STR_MASK_USER = "user@";
