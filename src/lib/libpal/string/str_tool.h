// Small in-place text operations on NUL-terminated byte strings.
#pragma once

// Removes white space (space, tab, LF, VT, FF, CR) at both ends; a byte of 0x80 or above
// stops the trim at that end. Returns text.
char *str_trim(char *text);
