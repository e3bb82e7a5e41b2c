// Test data that compresses the way real disks do: some of it well, some not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jt_test {

// n bytes of runs chosen by a generator seeded with seed: zeros, repeated text, counting
// bytes and random bytes, each run 1 byte to 16 KiB long. The same arguments give the same
// bytes.
std::string mixed_bytes(size_t n, uint32_t seed);

}  // namespace jt_test
