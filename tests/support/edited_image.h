// Tables of images edited by hand (a header field, a table entry) read through the block layer
// and held against qemu-img: an image that reads gives what qemu-img convert gives, one that is
// refused is refused at the open or at the read of the damaged entry with a code and a
// message, and the table says whether qemu-img finds the edit a fault too.
// Header only: it stands on the block library, which not every test program links.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libblock/block.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/os/os_file_flag.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"

namespace jt_test {

struct EditedImage {
    const char *file;  // below the table's directory
    int32_t code;      // 0: reads as qemu-img convert reads it
    const char *message;
    // Opens, and reads fail from the damaged entry on with code and message; those before it
    // give the source's bytes.
    bool at_read = false;
    // qemu-img convert fails on it or qemu-img check calls it corrupt (status other than 0);
    // false for a refused image that qemu-img reads (the table's comment says why it differs).
    bool qemu_faults = false;
};

// What qemu-img says of the table's images, asked once per table: one convert each (to
// <file>.raw) and one check each, their statuses in "<file> <convert> <check>" lines.
inline std::string qemu_img_verdicts(const ScratchDir &dir, const std::vector<EditedImage> &table) {
    std::string script = "cd '" + dir.path() + "' && for f in";
    for (const EditedImage &c : table) script += std::string(" '") + c.file + "'";
    script +=
        "; do qemu-img convert -O raw \"$f\" \"$f.raw\" >/dev/null 2>&1; c=$?; "
        "qemu-img check \"$f\" >/dev/null 2>&1; echo \"$f $c $?\"; done";
    return peer_ok(script);
}

// Reads the image of each case through the block layer with image probing, as a copy opens
// its input, and holds the result against the case and qemu-img's verdicts; src is the medium
// the images were made from (the bytes before a damaged entry).
inline void expect_edited_images(const ScratchDir &dir, const std::vector<EditedImage> &table,
                                 const std::string &verdicts, std::string_view src) {
    bd_init();
    for (const EditedImage &c : table) {
        SCOPED_TRACE(c.file);
        const std::string file = dir / c.file;
        const size_t line = verdicts.find(std::string(c.file) + " ");
        if (line == std::string::npos) {
            ADD_FAILURE() << "qemu-img was not asked\n" << verdicts;
            continue;
        }
        const std::string verdict =
            verdicts.substr(line + std::string(c.file).size() + 1,
                            verdicts.find('\n', line) - line - std::string(c.file).size() - 1);
        // Status 63: the format has no check (VHD, qcow version 1); convert alone judges it.
        const bool peer_reads = verdict == "0 0" || verdict == "0 63";
        if (c.code == 0) {
            EXPECT_TRUE(peer_reads) << "qemu-img: " << verdict;
        } else if (c.qemu_faults) {
            EXPECT_FALSE(peer_reads) << "qemu-img finds no fault";
        }
        pl_error err{};
        c_ptr<bd_dev, bd_close> dev(
            bd_open2s(file.c_str(), OS_FILE_O_RDONLY | BD_OPEN_PROBE, nullptr, &err));
        if (c.code != 0 && !c.at_read) {
            EXPECT_EQ(dev.get(), nullptr);
            EXPECT_EQ(err.code, c.code) << err.message;
            EXPECT_NE(std::string(err.message).find(c.message), std::string::npos) << err.message;
            continue;
        }
        if (!dev) {
            ADD_FAILURE() << "not opened: " << err.message;
            continue;
        }
        // In pieces of a small cluster, so that a damaged entry leaves the pieces before it.
        std::string got;
        std::vector<char> buf(4096);
        int64_t n = 0;
        while ((n = bd_pread(dev.get(), buf.data(), buf.size(), static_cast<int64_t>(got.size()))) >
               0)
            got.append(buf.data(), static_cast<size_t>(n));
        if (c.at_read) {
            EXPECT_EQ(n, -1) << "a read fails";
            EXPECT_EQ(bd_last_errno(dev.get()), c.code) << bd_last_errstr(dev.get());
            EXPECT_NE(std::string(bd_last_errstr(dev.get())).find(c.message), std::string::npos)
                << bd_last_errstr(dev.get());
            EXPECT_EQ(got, src.substr(0, got.size()));
            continue;
        }
        EXPECT_EQ(n, 0) << bd_last_errstr(dev.get());
        const std::string want = read_file(file + ".raw");
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want)
            << "first difference at "
            << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    }
}

}  // namespace jt_test
