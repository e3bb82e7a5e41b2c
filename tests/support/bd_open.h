// Opens block devices through the layer for tests, keeping the failure's record.
// Header only: it stands on the block library, which not every test program links.
#pragma once

#include <cstdint>
#include <string>

#include "libblock/block.h"
#include "libpal/basic/c_ptr.h"

namespace jt_test {

// A device (closed with the object) or null, with the open's error record.
struct OpenedDev {
    c_ptr<bd_dev, bd_close> dev;
    pl_error err{};
};

inline OpenedDev open_dev(const std::string &path, uint32_t flags, user_stop_hook *stop = nullptr) {
    OpenedDev o;
    o.dev.reset(bd_open2s(path.c_str(), flags, stop, &o.err));
    return o;
}

}  // namespace jt_test
