// Logging of the network library: its tag, and URLs as log lines and error texts may show them.
#pragma once

#include "liblog/liblog.h"
#include "libpal/string/str_url.h"

#define NET_LOG(level, ...) \
    log2_printf(nullptr, (level), "net", __FILE__, __LINE__, __func__, __VA_ARGS__)

// A URL with its login, host and secret query values replaced (url_safe_hide_fmt): the only
// form in which a URL reaches a log line or an error text.
struct masked_url {
    char text[STR_URL_BUF_SIZE];
    explicit masked_url(const char *url) {
        url_safe_hide_fmt(url != nullptr ? url : "", text, sizeof(text));
    }
};
