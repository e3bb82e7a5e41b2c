// Virtual-file driver 3: the output of a shell command, read whole into memory at the open.
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_process.h"
#include "libpal/vfile/jtile_drv.h"

namespace {

struct cmd_output {
    jtile_mem_text text;  // first, so the in-memory text functions read it
    struct os_popen *proc;
};

// The whole standard output of the command, or its error output when the standard output is
// empty; both are read together, so a child that writes much to either never blocks.
void *cmd_open(void *, const char *command, int) {
    struct os_popen *p = os_popen(command, "r");
    if (p == nullptr) return nullptr;
    char *out = os_popen_read_all(p);
    if (out == nullptr || out[0] == '\0') {
        os_free(out);
        out = os_popen_read_err_all(p);
    }
    auto *c = static_cast<cmd_output *>(os_malloc0(sizeof(cmd_output)));
    if (out == nullptr) out = os_strdup_empty();
    if (c == nullptr || out == nullptr) {
        os_free(out);
        os_free(c);
        os_pclose(p);
        return nullptr;
    }
    c->text = {out, 0, strlen(out)};
    c->proc = p;
    return c;
}

int cmd_close(void *obj) {
    auto *c = static_cast<cmd_output *>(obj);
    os_pclose(c->proc);
    os_free(c->text.text);
    os_free(c);
    return 0;
}

}  // namespace

const jtile_drv jtile_drv_cmd = {.mount = nullptr,
                                 .umount = nullptr,
                                 .open = cmd_open,
                                 .close = cmd_close,
                                 .size = jtile_mem_size,
                                 .seek = jtile_mem_seek,
                                 .read = jtile_mem_read,
                                 .write = nullptr,
                                 .fsync = nullptr,
                                 .udata = nullptr};
