// Run-time loading of shared libraries.
#include "libpal/os/os_dlopen.h"

#include <dlfcn.h>

#include "libpal/os/os_assert.h"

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
