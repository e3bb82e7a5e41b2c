// Working-directory services that several threads can share.
#pragma once

#include <cstddef>

// The process-wide working-directory mutex: made at platform start-up, freed at shutdown.
// Every change of the process's working directory takes it.
int os_chdir_init();
void os_chdir_exit();
// Resolves path as seen from the directory base into out (size bytes). The process's working
// directory is not touched. out is left as it was when base is no directory, and emptied
// when path cannot be resolved. Returns out.
char *os_realpath_mt(const char *path, const char *base, char *out, size_t size);
// Moves a caller's own current directory text cwd (size bytes, ends with '/') by arg: "."
// stays, ".." goes to the parent ("/" stays "/"), anything else is taken relative to cwd. An
// existing non-directory gives its directory. 0, or -1 (error -103 "Path not found." for a
// missing target). The process's working directory is not touched.
int os_chdir_mt(char *cwd, size_t size, const char *arg);
// A bounded copy of path. Returns out.
char *os_path_copy_s(const char *path, char *out, size_t size);
// Changes the process's working directory to the executable's directory (under the mutex).
// The chdir result, -1 when the directory is unknown.
int os_chdir_exe_dir();
