// The executable's path and directory, the masked command line, and the environment.
#include "libpal/os/os_exe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A scratch directory reached through a symbolic link, so that resolving it shows.
class ExeScratch : public ::testing::Test {
  protected:
    void SetUp() override {
        real_ = std::filesystem::canonical(dir_.path()).string();
        ASSERT_EQ(mkdir((real_ + "/bin").c_str(), 0755), 0);
        link_ = real_ + "/via";
        ASSERT_EQ(symlink((real_ + "/bin").c_str(), link_.c_str()), 0);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_cwd_ = cwd;
    }
    void TearDown() override { EXPECT_EQ(chdir(old_cwd_.c_str()), 0); }
    void write_cmdline(const std::string &bytes) {
        std::ofstream(real_ + "/cmdline", std::ios::binary) << bytes;
    }
    jt_test::ScratchDir dir_;
    std::string real_, link_, old_cwd_;
};

TEST(OsExe, NameAndDirOfThisProgram) {
    char name[4096];
    ASSERT_EQ(os_exe_get_name(name, sizeof(name)), 0);
    EXPECT_EQ(name[0], '/');
    EXPECT_TRUE(same_file(name, "/proc/self/exe")) << name;
    char dir[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
    const std::string d = dir;
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), '/');
    EXPECT_EQ(std::string(name).substr(0, d.size()), d);
    EXPECT_EQ(std::string(name).find('/', d.size()), std::string::npos);
}

TEST(OsExe, NameThatDoesNotFitIsRefused) {
    char name[8];
    jt_test::LogCapture cap;
    EXPECT_EQ(os_exe_get_name(name, sizeof(name)), -1);
    EXPECT_STREQ(name, "");
    char dir[8];
    EXPECT_EQ(os_exe_get_dir(dir, sizeof(dir)), -1);
    EXPECT_TRUE(cap.has(LOG2_VERB, "os_exe_get_name error:")) << cap.dump();
}

TEST_F(ExeScratch, FallbackResolvesRelativeCommand) {
    ASSERT_EQ(chdir(link_.c_str()), 0);
    write_cmdline(std::string("./prog\0if=/x\0", 13));
    char name[4096];
    jt_test::LogCapture cap;
    ASSERT_EQ(
        os_exe_name_from("/nonexistent/exe", (real_ + "/cmdline").c_str(), name, sizeof(name)), 0)
        << cap.dump();
    EXPECT_EQ(std::string(name), real_ + "/bin/prog");
    EXPECT_TRUE(cap.has(LOG2_VERB, "readlink /nonexistent/exe error: ")) << cap.dump();

    write_cmdline(std::string("sub/../tool\0", 12));
    ASSERT_EQ(
        os_exe_name_from("/nonexistent/exe", (real_ + "/cmdline").c_str(), name, sizeof(name)),
        -1);  // "sub" does not exist: realpath fails
    ASSERT_EQ(mkdir((real_ + "/bin/sub").c_str(), 0755), 0);
    ASSERT_EQ(
        os_exe_name_from("/nonexistent/exe", (real_ + "/cmdline").c_str(), name, sizeof(name)), 0);
    EXPECT_EQ(std::string(name), real_ + "/bin/tool");
}

TEST_F(ExeScratch, FallbackKeepsAbsoluteCommandAndFailsWithoutFile) {
    write_cmdline(std::string("/opt/jt/jtdd\0-v\0", 16));
    char name[4096];
    ASSERT_EQ(
        os_exe_name_from("/nonexistent/exe", (real_ + "/cmdline").c_str(), name, sizeof(name)), 0);
    EXPECT_STREQ(name, "/opt/jt/jtdd");

    jt_test::LogCapture cap;
    EXPECT_EQ(
        os_exe_name_from("/nonexistent/exe", (real_ + "/missing").c_str(), name, sizeof(name)), -1);
    EXPECT_TRUE(cap.has(LOG2_VERB, "os_cat " + real_ + "/missing error: ")) << cap.dump();
    // An empty file, an empty first item, and a first item longer than any path.
    for (const std::string &bytes : {std::string(), std::string("\0/opt/jt/jtdd\0", 14),
                                     "/" + std::string(5000, 'a') + std::string("\0-v\0", 4)}) {
        write_cmdline(bytes);
        EXPECT_EQ(
            os_exe_name_from("/nonexistent/exe", (real_ + "/cmdline").c_str(), name, sizeof(name)),
            -1)
            << bytes.size();
    }
}

TEST_F(ExeScratch, LinkTargetLongerThanBufferIsRefused) {
    const std::string target = "/" + std::string(100, 'd') + "/prog";
    const std::string link = real_ + "/long";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    char name[64];
    EXPECT_EQ(os_exe_name_from(link.c_str(), "/nonexistent", name, sizeof(name)), -1);
    char big[256];
    ASSERT_EQ(os_exe_name_from(link.c_str(), "/nonexistent", big, sizeof(big)), 0);
    EXPECT_EQ(std::string(big), target);
}

TEST(OsExe, ConfPathPrefersConfDirectory) {
    char dir[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
    const std::string conf = std::string(dir) + "conf";
    rmdir(conf.c_str());
    char path[4096];
    EXPECT_EQ(std::string(os_exe_get_conf_path(path, "jt_client.ini")),
              std::string(dir) + "jt_client.ini");
    ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
    EXPECT_EQ(std::string(os_exe_get_conf_path(path, "jt_client.ini")), conf + "/jt_client.ini");
    rmdir(conf.c_str());
    // A name that makes the path too long gives "".
    const std::string huge(5000, 'n');
    EXPECT_STREQ(os_exe_get_conf_path(path, huge.c_str()), "");
}

TEST(OsExe, CmdlineJoinsQuotesAndMasks) {
    const char *args[] = {"jtdd", "if=jtp://bob:hunter2@srv/disk?key=0011", "of=/tmp/a b",
                          "password=p w", "bs=1M"};
    char buf[4096];
    os_exe_get_cmdline(5, const_cast<char *const *>(args), buf, sizeof(buf));
    EXPECT_STREQ(buf, "jtdd if=jtp://user:pwd@srv/disk?key=_ \"of=/tmp/a b\" password=_ bs=1M ");
    const std::string text = buf;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("0011"), std::string::npos);

    // The output buffer bounds the text.
    char small[10];
    os_exe_get_cmdline(5, const_cast<char *const *>(args), small, sizeof(small));
    EXPECT_STREQ(small, "jtdd if=j");
    os_exe_get_cmdline(0, nullptr, buf, sizeof(buf));
    EXPECT_STREQ(buf, "");

    // The work text holds 4095 characters at most.
    const std::string big(3000, 'x');
    std::vector<const char *> many = {big.c_str(), big.c_str()};
    os_exe_get_cmdline(2, const_cast<char *const *>(many.data()), buf, sizeof(buf));
    EXPECT_EQ(strlen(buf), 4095u);
}

class OsEnv : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv(kName); }
    static constexpr const char *kName = "JT_TEST_OS_ENV";
};

TEST_F(OsEnv, GettersOfUnsetAndSetValues) {
    unsetenv(kName);
    EXPECT_EQ(os_getenv(kName), nullptr);
    EXPECT_EQ(os_getenv_int(kName), 0);
    EXPECT_EQ(os_getenv_size(kName), 0);

    ASSERT_EQ(os_setenv(kName, "0", 1), 0);
    EXPECT_EQ(os_getenv_int(kName), 0);
    ASSERT_EQ(os_setenv(kName, "-42", 1), 0);
    EXPECT_EQ(os_getenv_int(kName), -42);
    EXPECT_STREQ(os_getenv(kName), "-42");
    ASSERT_EQ(os_setenv(kName, "7", 0), 0);  // no overwrite
    EXPECT_EQ(os_getenv_int(kName), -42);

    ASSERT_EQ(os_setenv(kName, "64k", 1), 0);
    EXPECT_EQ(os_getenv_size(kName), 65536);
    ASSERT_EQ(os_setenv(kName, "1M", 1), 0);
    EXPECT_EQ(os_getenv_size(kName), 1048576);
    {
        jt_test::LogCapture cap;
        ASSERT_EQ(os_setenv(kName, "3G", 1), 0);
        EXPECT_EQ(os_getenv_size(kName), 0);  // does not fit 32 bits
        EXPECT_TRUE(cap.has(LOG2_WARN, "is above")) << cap.dump();
    }
    ASSERT_EQ(os_unsetenv(kName), 0);
    EXPECT_EQ(os_getenv(kName), nullptr);
}

TEST_F(OsEnv, SetFormatted) {
    ASSERT_EQ(os_setenv_fmt(kName, "%s-%d", "v", 12), 0);
    EXPECT_STREQ(os_getenv(kName), "v-12");
    const std::string fits(255, 'f');
    ASSERT_EQ(os_setenv_fmt(kName, "%s", fits.c_str()), 0);
    EXPECT_EQ(std::string(os_getenv(kName)), fits);
    const std::string too_long(256, 'g');
    jt_test::LogCapture cap;
    EXPECT_EQ(os_setenv_fmt(kName, "%s", too_long.c_str()), -1);
    EXPECT_FALSE(cap.lines().empty());               // the overflow is logged
    EXPECT_EQ(std::string(os_getenv(kName)), fits);  // and the old value stays
}

}  // namespace
