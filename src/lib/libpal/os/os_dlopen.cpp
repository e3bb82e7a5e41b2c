// Run-time loading of shared libraries.
#include "libpal/os/os_dlopen.h"

#include <dlfcn.h>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

void *os_dlopen(const char *path) {
    PL_CHK_ASSERT_TXT(path != nullptr, "name", nullptr);
    return dlopen(path, RTLD_LAZY);
}

void *os_dlopen2(const char *path) {
    PL_LOG(LOG2_VERB, "pal", "dll=%s\n", path != nullptr ? path : "(null)");
    // A stale text of an earlier failure must not be reported for this one.
    dlerror();
    void *h = os_dlopen(path);
    if (h == nullptr) {
        const char *why = dlerror();
        PL_LOG(LOG2_VERB, "pal", "os_dlopen %s error: %s\n", path != nullptr ? path : "(null)",
               why != nullptr ? why : "unknown");
    }
    return h;
}

void *os_dlsym(void *h, const char *name) {
    PL_CHK_ASSERT_TXT(h != nullptr && name != nullptr, "h && name", nullptr);
    return dlsym(h, name);
}

int os_dlclose(void *h) {
    PL_CHK_ASSERT_TXT(h != nullptr, "h", -1);
    // Only this close's own result counts, not an error text left by an earlier call.
    dlerror();
    if (dlclose(h) != 0) {
        const char *why = dlerror();
        PL_LOG(LOG2_ERR, "pal", "dlclose error: %s\n", why != nullptr ? why : "unknown");
        PL_ASSERT_TXT(false, "!dlerror()");
    }
    return 0;
}

const char *os_dlerror() {
    return dlerror();
}

int os_dl_load(os_dl_lib *lib, std::span<const os_dl_sym> syms) {
    PL_CHK_ASSERT_TXT(lib != nullptr && lib->file != nullptr, "lib && lib->file", -1);
    PL_LOG(LOG2_VERB, "pal", "dll=%s\n", lib->file);
    lib->handle = nullptr;
    lib->why[0] = '\0';
    dlerror();
    void *h = dlopen(lib->file, RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr) {
        const char *why = dlerror();
        str_sprintf_s2(lib->why, sizeof(lib->why), "%s: %s", lib->file,
                       why != nullptr ? why : "cannot be loaded");
        PL_LOG(LOG2_VERB, "pal", "%s\n", lib->why);
        return -1;
    }
    for (const os_dl_sym &s : syms) {
        *s.slot = dlsym(h, s.name);
        if (*s.slot != nullptr) continue;
        str_sprintf_s2(lib->why, sizeof(lib->why), "%s has no %s", lib->file, s.name);
        PL_LOG(LOG2_VERB, "pal", "%s\n", lib->why);
        // Nothing may call into a library found wanting. It stays mapped all the same: its
        // constructors have run.
        for (const os_dl_sym &t : syms) *t.slot = nullptr;
        return -1;
    }
    lib->handle = h;
    return 0;
}
