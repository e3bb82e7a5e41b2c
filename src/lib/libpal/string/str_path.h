// Text operations on file paths: tests, in-place edits, lookups and builders.
//
// Both separators, '/' and '\', are recognised everywhere; the normal form uses '/'. Only
// path_get_abs (current and home directory) and path_realpath look at the system. Edits
// work in the caller's buffer and return it; builders write to out (size bytes). Work
// copies are 4096 bytes: a longer path is emptied by the strict bounded copy.
//
// An empty directory stands for the current directory: joining a name onto "" gives the
// name as it is, never a path under "/".
#pragma once

#include <cstddef>

constexpr size_t PATH_WORK_SIZE = 4096;

// ---- Tests ---------------------------------------------------------------------------------

// 1 when the path starts with '/' or '\' or with a letter and ':', or holds "://" or ":\"
// anywhere; else 0. A null path is logged and gives 0.
int path_is_absolute(const char *path);
// 1 when the second character is ':' or the path starts with '\'.
int path_is_dos(const char *path);
// 1 when the path is not empty and ends (starts) with '/' or '\'.
int path_has_sep_tail(const char *path);
int path_has_sep_head(const char *path);
// 1 when the path holds neither '/' nor '\'.
int path_is_bare_name(const char *path);
// 1 when both paths have the same normalised directory part.
int path_is_same_dir(const char *a, const char *b);
// 1 when path, made absolute (path_get_abs from the current directory, "." and ".." resolved,
// no link looked at), lies in the directory dir ("" the current directory) or below it;
// else 0, also when either does not fit.
int path_is_inside(const char *path, const char *dir);
// Compare the normalised paths byte for byte (path_icmp: ASCII letters without case);
// negative, 0 or positive.
int path_cmp(const char *a, const char *b);
int path_icmp(const char *a, const char *b);

// ---- In-place edits ------------------------------------------------------------------------

// Trims white space, turns '\' into '/', removes a leading "file://", collapses runs of '/'
// (a path of only '/' becomes "/").
char *path_normalize(char *path);
// Trims, turns '\' into '/', collapses runs of '/', then writes a drive as a directory:
// "/c:/x" and "c:/x" both become "/c_/x" (in size bytes; a result that does not fit leaves
// the drive as it was).
char *path_to_posix(char *path, size_t size);
// Cuts just after the last separator (the directory keeps it); no separator gives "".
char *path_get_dir(char *path);
// path_get_dir of a copy in a buffer of the calling thread, overwritten by its next call.
char *path_get_dir_static(const char *path);
// Cuts at the last separator (separator and name go); unchanged without one.
char *path_cut_name(char *path);
// Cuts the last component at its last '.'.
char *path_del_ext(char *path);
// Removes one trailing separator unless the path is a single character.
char *path_del_sep_tail(char *path);
// Appends sep unless the path ends with '/' or '\' (an empty path becomes sep). A path
// with no room for it (length + 2 > size) is left unchanged and logged.
char *path_add_sep_not_exist_tail2(char *path, size_t size, char sep);
char *path_add_slash_not_exist_tail(char *path, size_t size);
// Puts the path in double quotes when it holds a blank, tab or ';' (str_dquote_if_blank).
char *path_dquote_if_blank(char *path, size_t size);
char *path_dquote_if_blank_buf(const char *path, char *out, size_t size);

// ---- Lookups and builders ------------------------------------------------------------------

// Just after the last separator (the whole path when there is none); nothing is copied.
char *path_get_name(const char *path);
char *path_normalize_buf(const char *path, char *out, size_t size);
char *path_to_posix_buf(const char *path, char *out, size_t size);
// Appends "/" unless out ends with a separator, then name without a leading separator.
// An empty out takes the name as it is. A result that does not fit empties out (logged).
char *path_append(char *out, size_t size, const char *name);
// out = dir joined with name as path_append does; out is empty when dir does not fit.
char *path_join(char *out, size_t size, const char *dir, const char *name);
// out = dir joined with the name after decoding its backslash escapes; out is empty when
// dir does not fit, the decoded name is empty or the whole does not fit (logged).
char *path_build_unescape_name(char *out, size_t size, const char *dir, const char *name);
// "~" alone or followed by a separator: the home directory (HOME, else the password entry
// of the current user, else "") followed by the rest. Any other path, "~name" included, is
// copied as it is. Returns out; empty when the result does not fit.
char *path_expand_home(const char *path, char *out, size_t size);
// The absolute form of path without touching files: relative paths are taken from base
// (the current directory when null), "~" is the home directory, "." and ".." components
// are resolved. path_get_abs_posix also writes drives as directories (path_to_posix).
// Returns out; empty when something does not fit.
char *path_get_abs(const char *path, const char *base, char *out, size_t size);
char *path_get_abs_posix(const char *path, const char *base, char *out, size_t size);
// The name of a temporary probe file beside path: path without its extension followed by a
// fresh GUID text from the kernel's randomness. out holds PATH_WORK_SIZE bytes; it is empty
// when the result does not fit.
char *path_tmp_guid_name(const char *path, char *out);
// realpath(path, out); out holds PATH_MAX bytes. Null when it fails.
char *path_realpath(const char *path, char *out);
