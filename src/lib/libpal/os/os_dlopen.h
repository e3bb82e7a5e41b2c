// Run-time loading of shared libraries (the outside AFF4 library, disk plug-ins, and the
// libraries behind URL names, disk images and the sector cipher, loaded when first needed).
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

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

// One function of a library loaded at run time: the name it is exported under and the
// caller's function pointer that receives its address.
struct os_dl_sym {
    const char *name;
    void **slot;
};

template <typename Fn, typename Slot>
os_dl_sym os_dl_sym_make(const char *name, Slot *slot) {
    static_assert(std::is_same_v<Fn, Slot>, "the slot's type differs from the library's own");
    return {name, reinterpret_cast<void **>(slot)};
}

// The entry that binds slot to the library function fn. The slot must have the type the
// library's header gives fn, or the build fails; fn is only named, never referenced, so the
// program does not link against the library.
#define OS_DL_SYM(slot, fn) os_dl_sym_make<decltype(&fn)>(#fn, &(slot))

// A library loaded when it is first needed, kept loaded until the process ends (its code may
// still be on a stack or in a sanitizer's report). One static record per library.
struct os_dl_lib {
    const char *file = nullptr;  // the name the loader searches for, "libcurl.so.4"
    void *handle = nullptr;      // set when the library and every function were found
    char why[1024] = {};         // otherwise: why not, naming the library
};

// Loads lib->file and binds every entry of syms: made once per library, inside the caller's
// std::call_once, which also orders the slots' writes before every later reader. The library
// is loaded with lazy binding and kept local: its functions serve only the lookups made here,
// never another library's calls. 0 when every function is there; -1 otherwise, every slot
// empty and lib->why saying "<file>: <loader's text>" or "<file> has no <function>". Both the
// load and a failure are logged at verbose level.
int os_dl_load(os_dl_lib *lib, std::span<const os_dl_sym> syms);
