// The copy engine's options record and its defaults.
#include <cstring>
#include <initializer_list>

#include "libdd/libdd.h"
#include "libpal/env/malloc.h"

void dd_options_init(dd_options *opt) {
    // Zeroing first leaves each field not set below at zero, including the four string pointers
    // that dd_options_free later frees.
    memset(opt, 0, sizeof(*opt));
    opt->flags = DD_IFLAG_IMAGE | DD_OFLAG_IMAGE;
    opt->ibs = DD_DEFAULT_BS;
    opt->obs = DD_DEFAULT_BS;
    opt->retry_kind = DD_RETRY_BY_TIME;
    opt->retry_delay_seconds = 5;
    opt->retry_timeout_minutes = 1;
    opt->disable_os_hibernate = 1;
}

void dd_options_free(dd_options *opt) {
    // Each pointer is nulled after its free, so the record keeps no pointer to freed memory.
    for (char **s : {&opt->if_, &opt->of, &opt->proxy, &opt->proxy_url}) {
        os_free(*s);
        *s = nullptr;
    }
}
