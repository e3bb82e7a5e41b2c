// Run-time loading of shared libraries (the outside AFF4 library, disk plug-ins).
#pragma once

// Opens a shared library with lazy binding; null on failure. A null path is a check failure
// ("name") and gives null.
void *os_dlopen(const char *path);
// Logs "dll=<path>" at verbose level, then os_dlopen; a failure is logged at verbose level
// with the loader's text and gives null.
void *os_dlopen2(const char *path);
// The symbol's address, or null (also for a missing handle or name, a check failure).
void *os_dlsym(void *h, const char *name);
// Closes the library: 0, or -1 for a null handle (a check failure). A close that the loader
// reports as failed is a fatal stop: the program's view of loaded code is no longer sound.
int os_dlclose(void *h);
// The loader's last error text, or null; reading it clears it.
const char *os_dlerror();
