// The operating system and processor this build is for.
#pragma once

#include <cstdint>

// The operating system and processor of this build: names for texts and the crash report,
// ids as the structured records number them.
inline constexpr const char *PL_OS_NAME = "linux";
inline constexpr uint8_t PL_OS_ID = 2;
#if defined(__x86_64__)
inline constexpr const char *PL_ARCH_NAME = "x86_64";
inline constexpr uint8_t PL_ARCH_ID = 2;
#elif defined(__i386__)
inline constexpr const char *PL_ARCH_NAME = "x86";
inline constexpr uint8_t PL_ARCH_ID = 1;
#elif defined(__aarch64__)
inline constexpr const char *PL_ARCH_NAME = "aarch64";
inline constexpr uint8_t PL_ARCH_ID = 10;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr const char *PL_ARCH_NAME = "powerpc64le";
inline constexpr uint8_t PL_ARCH_ID = 42;
#elif defined(__loongarch64)
inline constexpr const char *PL_ARCH_NAME = "loongarch64";
inline constexpr uint8_t PL_ARCH_ID = 25;
#elif defined(__mips__)
inline constexpr const char *PL_ARCH_NAME = "mips";
inline constexpr uint8_t PL_ARCH_ID = 20;
#else
#error "no processor name and id for this build target"
#endif
