// Directory creation with all parents, removal and the directory test.
#pragma once

#include <cstdint>

// 1 directory, 0 something else, -1 stat failed.
int os_dir_exists(const char *path);
// An existing directory (also one made by someone else meanwhile) gives 0; an existing
// non-directory -1 with EACCES; else mkdir, then chown unless uid or gid is (uint32_t)-1.
int os_mkdir_owner(const char *path, uint32_t mode, uint32_t uid, uint32_t gid);
int os_mkdir(const char *path, uint32_t mode);
int os_mkdir_default(const char *path);  // mode 0755
// Every directory of the path, from the top down ('\' counts as a separator). 0 / -1.
int os_mkdirs(const char *path);
// The directories above a file path; -1 for a path without separator.
int os_mkdirs_parent(const char *path);
int os_rmdir(const char *path);
