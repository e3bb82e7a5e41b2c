// Owning pointers over C handles: the release function runs once, and never for null.
#include "libpal/basic/c_ptr.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

struct handle {
    int id;
};
int g_released[4];
int release(handle *h) {  // a result, as close functions have, is dropped
    ++g_released[h->id];
    return -1;
}

TEST(CPtr, ReleasesItsHandleOnceAndNullNever) {
    handle a{1}, b{2};
    for (int &n : g_released) n = 0;
    {
        c_ptr<handle, release> p(&a);
        c_ptr<handle, release> none;
        c_ptr<handle, release> moved(std::move(p));
        EXPECT_EQ(p, nullptr);
        moved.reset(&b);  // the old handle goes at once
        EXPECT_EQ(g_released[1], 1);
        none.reset();
    }
    EXPECT_EQ(g_released[1], 1);
    EXPECT_EQ(g_released[2], 1);
    EXPECT_EQ(g_released[0], 0);
    static_assert(sizeof(c_ptr<handle, release>) == sizeof(handle *));
}

}  // namespace
