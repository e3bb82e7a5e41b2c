// Shortens a fixed wait of a library for every case of a test program: an in-process program
// that connects or retries hundreds of times would otherwise spend most of its time asleep.
// What the wait guards is still exercised (the probes are still timed, the retry still pauses
// in steps and looks for a stop); only its length shrinks, and the old length is put back when
// the program's cases are done.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

namespace jt_test {

// set is a library's "for tests" setter that returns the value it replaces.
template <uint32_t (*set)(uint32_t), uint32_t value>
class ShortWait : public testing::Environment {
public:
    void SetUp() override { saved_ = set(value); }
    void TearDown() override { set(saved_); }

private:
    uint32_t saved_ = 0;
};

// Registers ShortWait for the whole program; one test file of the program calls it at
// namespace scope.
template <uint32_t (*set)(uint32_t), uint32_t value>
testing::Environment *short_wait() {
    return testing::AddGlobalTestEnvironment(new ShortWait<set, value>);
}

}  // namespace jt_test
