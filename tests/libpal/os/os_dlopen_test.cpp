// Run-time loading of a shared library built for the test.
#include "libpal/os/os_dlopen.h"

#include <gtest/gtest.h>

#include <string>

#include "liblog/liblog.h"
#include "support/log_capture.h"

// The test library's functions, declared as its header would: only their types are used, the
// test does not link against the library.
extern "C" int jt_dltest_answer();
extern "C" const char *jt_dltest_name();
extern "C" int jt_dltest_missing();

namespace {

TEST(OsDlopen, LoadsCallsAndCloses) {
    jt_test::LogCapture cap;
    void *h = os_dlopen2(JT_DLTEST_PATH);
    ASSERT_NE(h, nullptr) << cap.dump();
    EXPECT_TRUE(cap.has(LOG2_VERB, std::string("dll=") + JT_DLTEST_PATH + "\n")) << cap.dump();
    auto answer = reinterpret_cast<int (*)()>(os_dlsym(h, "jt_dltest_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    auto name = reinterpret_cast<const char *(*)()>(os_dlsym(h, "jt_dltest_name"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(), "jt_dltest");
    EXPECT_EQ(os_dlsym(h, "jt_dltest_missing"), nullptr);
    EXPECT_NE(os_dlerror(), nullptr);
    EXPECT_EQ(os_dlerror(), nullptr);  // reading it cleared it
    // A stale loader error (from the failed lookup above) does not fail the close.
    EXPECT_EQ(os_dlsym(h, "jt_dltest_missing_too"), nullptr);
    EXPECT_EQ(os_dlclose(h), 0);
}

TEST(OsDlopen, MissingLibraryLogsTheLoaderText) {
    jt_test::LogCapture cap;
    EXPECT_EQ(os_dlopen2("/nonexistent/libjt_none.so"), nullptr);
    ASSERT_EQ(cap.lines().size(), 2u) << cap.dump();
    EXPECT_EQ(cap.lines()[0].text, "dll=/nonexistent/libjt_none.so\n");
    // The loader's own explanation, not an unrelated errno text.
    EXPECT_TRUE(cap.has(LOG2_VERB, "os_dlopen /nonexistent/libjt_none.so error: ")) << cap.dump();
    EXPECT_TRUE(cap.has(LOG2_VERB, "libjt_none.so: cannot open shared object file")) << cap.dump();
    // A library that is not a shared object.
    cap.clear();
    EXPECT_EQ(os_dlopen2(JT_SOURCE_DIR "/CMakeLists.txt"), nullptr);
    EXPECT_TRUE(cap.has(LOG2_VERB, "error: ")) << cap.dump();
}

TEST(OsDlopen, MissingArgumentsAreCheckFailures) {
    jt_test::LogCapture cap;
    EXPECT_EQ(os_dlopen(nullptr), nullptr);
    EXPECT_TRUE(cap.has(LOG2_ERR, "expr[name]: chk_assert failed")) << cap.dump();
    EXPECT_EQ(os_dlsym(nullptr, "x"), nullptr);
    void *h = os_dlopen(JT_DLTEST_PATH);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_dlsym(h, nullptr), nullptr);
    EXPECT_EQ(cap.count(LOG2_ERR, "expr[h && name]: chk_assert failed"), 2) << cap.dump();
    EXPECT_EQ(os_dlclose(nullptr), -1);
    EXPECT_TRUE(cap.has(LOG2_ERR, "expr[h]: chk_assert failed")) << cap.dump();
    EXPECT_EQ(os_dlclose(h), 0);
}

// The table a library's user keeps: typed pointers, filled by os_dl_load.
struct dltest_fns {
    decltype(&jt_dltest_answer) answer;
    decltype(&jt_dltest_name) name;
    decltype(&jt_dltest_missing) missing;
};

TEST(OsDlLoad, BindsEveryFunctionOfTheTable) {
    jt_test::LogCapture cap;
    os_dl_lib lib{.file = JT_DLTEST_PATH};
    dltest_fns f{};
    const os_dl_sym syms[] = {
        OS_DL_SYM(f.answer, jt_dltest_answer),
        OS_DL_SYM(f.name, jt_dltest_name),
    };
    ASSERT_EQ(os_dl_load(&lib, syms), 0) << lib.why;
    EXPECT_NE(lib.handle, nullptr);
    EXPECT_STREQ(lib.why, "");
    ASSERT_NE(f.answer, nullptr);
    EXPECT_EQ(f.answer(), 42);
    EXPECT_STREQ(f.name(), "jt_dltest");
    EXPECT_TRUE(cap.has(LOG2_VERB, std::string("dll=") + JT_DLTEST_PATH + "\n")) << cap.dump();
}

// A library that cannot be loaded, or lacks one function, leaves every slot empty and says
// which library and why: the open that needed it reports that text.
TEST(OsDlLoad, FailuresNameTheLibrary) {
    struct Case {
        const char *file;
        bool with_missing;
        const char *says;
    };
    const Case cases[] = {
        {"libjt_none.so.1", false, "libjt_none.so.1: libjt_none.so.1: cannot open shared object"},
        {JT_SOURCE_DIR "/CMakeLists.txt", false, JT_SOURCE_DIR "/CMakeLists.txt: "},
        {JT_DLTEST_PATH, true, JT_DLTEST_PATH " has no jt_dltest_missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        jt_test::LogCapture cap;
        os_dl_lib lib{.file = c.file};
        dltest_fns f{};
        const os_dl_sym all[] = {
            OS_DL_SYM(f.answer, jt_dltest_answer),
            OS_DL_SYM(f.missing, jt_dltest_missing),
            OS_DL_SYM(f.name, jt_dltest_name),
        };
        const std::span<const os_dl_sym> syms(all, c.with_missing ? 3 : 1);
        EXPECT_EQ(os_dl_load(&lib, syms), -1);
        EXPECT_EQ(lib.handle, nullptr);
        EXPECT_EQ(std::string(lib.why).rfind(c.says, 0), 0u) << lib.why;
        EXPECT_EQ(f.answer, nullptr) << "a slot bound before the failure stays empty";
        EXPECT_EQ(f.name, nullptr);
        EXPECT_TRUE(cap.has(LOG2_VERB, lib.why)) << cap.dump();
    }
}

TEST(OsDlopen, FailedCloseIsFatal) {
    // A handle the loader does not know makes the close fail.
    // Zeroed and as large as the loader's own record, so that what it reads there is defined.
    alignas(64) static char not_a_handle[8192];
    EXPECT_DEATH(os_dlclose(not_a_handle), "!dlerror\\(\\)");
}

}  // namespace
