// jtdd and the outside libraries behind some of its names (libcurl for URLs, the libyal image
// libraries, libcrypto for the sector cipher, mbedTLS for TLS): a run loads only those its
// names need, and a name whose library cannot be loaded fails its open with a message naming
// the library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/run_cmd.h"
#include "support/test_data.h"

namespace {

using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::write_file;

namespace fs = std::filesystem;

constexpr const char *kLoadedOnDemand[] = {"libcurl.so", "libewf.so",   "libvmdk.so",  "libvhdi.so",
                                           "libqcow.so", "libsmraw.so", "libcrypto.so"};

// The libraries of kLoadedOnDemand that the dynamic loader reports loading (LD_DEBUG=files).
std::vector<std::string> on_demand_loaded(const std::string &loader_log) {
    std::vector<std::string> found;
    for (const char *lib : kLoadedOnDemand)
        if (loader_log.find(std::string("file=") + lib) != std::string::npos) found.push_back(lib);
    return found;
}

TEST(OnDemandLibraries, ARunLoadsOnlyThoseItsNamesNeed) {
    ScratchDir d;
    write_file(d / "one", "x");
    write_file(d / "src", jt_test::mixed_bytes(64 * 1024, 7));
    const std::string key(64, 'a');
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> loads;
    };
    const Case cases[] = {
        {"version", {"-v"}, 0, {}},
        {"usage", {"--help"}, 0, {}},
        {"one-byte copy", {"if=" + d / "one", "of=" + d / "two"}, 0, {}},
        // The others show that the check sees a library when one is loaded.
        {"EWF image written", {"if=" + d / "src", "of=" + d / "img.E01"}, 0, {"libewf.so"}},
        {"enciphered input",
         {"if=" + d / "src" + "?alg=aes&key=" + key, "of=" + d / "plain"},
         0,
         {"libcrypto.so"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run_cmd(JTDD_PATH, c.args, {"LD_DEBUG=files"});
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 4096);
        EXPECT_EQ(on_demand_loaded(r.err), c.loads);
    }
}

// The line of the standard error that reports the failed open.
std::string open_error_line(const std::string &err) {
    for (size_t at = 0; at < err.size();) {
        const size_t end = std::min(err.find('\n', at), err.size());
        const std::string line = err.substr(at, end - at);
        if (line.starts_with("open [") && line.find("] error: ") != std::string::npos) return line;
        at = end + 1;
    }
    return "";
}

// Broken copies of the libraries found first through LD_LIBRARY_PATH: files that are no
// shared objects, and a shared object without the library's functions.
TEST(OnDemandLibraries, AnOpenWhoseLibraryCannotBeLoadedSaysWhich) {
    ScratchDir d;
    const std::string libs = d / "libs";
    fs::create_directory(libs);
    for (const char *name : {"libcurl.so.4", "libewf.so.2", "libcrypto.so.3", "libmbedtls.so.14"})
        write_file(libs + "/" + name, std::string(256, 'x'));
    // TLS starts once the connection stands: a listener that never answers is enough.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addr_len = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &addr_len), 0);
    const std::string jtps = "jtps://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/file";
    fs::copy_file(JT_DLTEST_PATH, libs + "/libqcow.so.1");
    write_file(d / "src", jt_test::mixed_bytes(64 * 1024, 3));
    write_file(d / "disk.qcow2", "QFI\xfb");
    const std::string key(64, 'a');
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *says;  // "" for a run that needs none of them
    };
    const Case cases[] = {
        {"URL", {"if=http://127.0.0.1:9/file", "of=" + d / "a"}, "libcurl.so.4: "},
        {"EWF output", {"if=" + d / "src", "of=" + d / "b.E01"}, "libewf.so.2: "},
        {"qcow2 input", {"if=" + d / "disk.qcow2", "of=" + d / "c"}, "libqcow.so.1 has no "},
        {"enciphered input",
         {"if=" + d / "src" + "?alg=aes&key=" + key, "of=" + d / "e"},
         "libcrypto.so.3: "},
        {"remote file over TLS", {"if=" + jtps, "of=" + d / "g"}, "libmbedtls.so.14: "},
        {"plain copy", {"if=" + d / "src", "of=" + d / "f"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run_cmd(JTDD_PATH, c.args, {"LD_LIBRARY_PATH=" + libs});
        if (c.says[0] == '\0') {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_NE(r.status, 0);
        EXPECT_NE(open_error_line(r.err).find(c.says), std::string::npos) << r.err;
    }
    close(listener);
}

}  // namespace
