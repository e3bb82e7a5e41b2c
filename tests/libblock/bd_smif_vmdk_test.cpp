// VMDK images read by the libyal image driver's own extent reader: sparse extent headers edited
// by hand held against qemu-img convert and check, extents that may not be read, split sparse
// disks of more extents than it keeps open, extents named outside the descriptor's folder, and
// extents of zeros.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libblock/block.h"
#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libblock/smif_hostile.h"
#include "libblock/smif_test_util.h"
#include "libvmdk/libvmdk.h"
#include "support/edited_image.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/peer_run.h"

namespace {

using jt_test::EditedImage;
using jt_test::LogCapture;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;
using smif_test::files_named;
using smif_test::Image;
using smif_test::kRead;
using smif_test::quote;
using smif_test::same_bytes;
using smif_test::says;
using smif_test::sh;
using smif_test::SmifHostile;

class SmifVmdkEdited : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const ScratchDir &d = *dir_;
        // Text first, whose grains deflate to far less than a grain: a grain read as one of
        // a smaller size than written inflates past it. Then bytes that do not deflate.
        std::string src;
        for (int i = 0; src.size() < (256 << 10); ++i) src += "line " + std::to_string(i) + "\n";
        src.resize(256 << 10);
        src += jt_test::random_string((1 << 20) - src.size(), 68);
        write_file(d / "src.raw", src);
        jt_test::peer_ok("cd '" + d.path() + R"(' && set -e
qemu-img convert -f raw -O vmdk -o subformat=streamOptimized src.raw stream.vmdk
qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse src.raw split.vmdk
qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat src.raw flat.vmdk
mkdir v4
cp split.vmdk split-s001.vmdk v4/
)");
        const std::string stream = read_file(d / "stream.vmdk");
        const uint32_t flags = load_le<uint32_t>(stream.data() + VMDK_OFF_FLAGS);
        ASSERT_EQ(flags & (VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS),
                  VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS);
        ASSERT_EQ(load_le<uint16_t>(stream.data() + VMDK_OFF_COMPRESS), VMDK_COMPRESS_DEFLATE);
        struct Edit {
            const char *file;
            size_t at;
            uint32_t value;
            size_t width;
        };
        const Edit edits[] = {
            // The flags lose the compressed bit, or every bit, the method still deflate.
            {"stream_nocomp.vmdk", VMDK_OFF_FLAGS, flags & ~VMDK_FLAG_COMPRESSED, 4},
            {"stream_flags0.vmdk", VMDK_OFF_FLAGS, 0, 4},
            {"stream_v4.vmdk", VMDK_OFF_VERSION, 4, 4},
            {"stream_flag18.vmdk", VMDK_OFF_FLAGS, flags | 0x40000, 4},
            {"stream_flag3.vmdk", VMDK_OFF_FLAGS, flags | 0x8, 4},
            {"stream_method2.vmdk", VMDK_OFF_COMPRESS, 2, 2},
            // Grains of fewer sectors than written: each inflates past the grain size.
            {"stream_grain64.vmdk", VMDK_OFF_GRAIN_SIZE, 64, 8},
            {"stream_grain16.vmdk", VMDK_OFF_GRAIN_SIZE, 16, 8},
            {"stream_grain8.vmdk", VMDK_OFF_GRAIN_SIZE, 8, 8},
            // The first grain's marker (at overHead) placed at sector 1, off the grain grid.
            {"stream_lba1.vmdk", load_le<uint64_t>(stream.data() + VMDK_OFF_OVERHEAD) * 512, 1, 8},
        };
        for (const Edit &e : edits) {
            std::string b = stream;
            if (e.width == 8)
                store_le<uint64_t>(b.data() + e.at, e.value);
            else if (e.width == 4)
                store_le<uint32_t>(b.data() + e.at, e.value);
            else
                store_le<uint16_t>(b.data() + e.at, static_cast<uint16_t>(e.value));
            write_file(d / e.file, b);
        }
        // An extent that a descriptor names: its own header checked, not only the file given.
        std::string extent = read_file(d / "v4/split-s001.vmdk");
        store_le<uint32_t>(extent.data() + VMDK_OFF_VERSION, 4);
        write_file(d / "v4/split-s001.vmdk", extent);
        verdicts_ = jt_test::qemu_img_verdicts(d, kTable);
    }
    static void TearDownTestSuite() { delete dir_; }

    static const std::vector<EditedImage> kTable;
    static ScratchDir *dir_;
    static std::string verdicts_;
};
ScratchDir *SmifVmdkEdited::dir_;
std::string SmifVmdkEdited::verdicts_;

const std::vector<EditedImage> SmifVmdkEdited::kTable = {
    {"stream.vmdk", 0, ""},
    {"split.vmdk", 0, ""},
    // The compression method says how grains lie, as qemu-img reads them.
    {"stream_nocomp.vmdk", 0, ""},
    // Without the markers flag the grains' markers are read as deflate data (qemu-img fails
    // its reads too).
    {"stream_flags0.vmdk", VERR_INVALID_FILE_BODY, "VMDK extent stream.vmdk (named by", true, true},
    {"stream_v4.vmdk", VERR_NOT_SUPPORTED, "VMDK sparse extent header: version 4: not supported",
     false, true},
    {"v4/split.vmdk", VERR_NOT_SUPPORTED, "VMDK extent split-s001.vmdk (named by", false, true},
    // A low flag is a hint; a high one may change how grains lie. qemu-img reads the second
    // as if it did not, and grains of an unknown method as stored.
    {"stream_flag3.vmdk", 0, ""},
    {"stream_flag18.vmdk", VERR_NOT_SUPPORTED,
     "VMDK sparse extent header: unknown incompatible flags 0x00040000: not supported"},
    {"stream_method2.vmdk", VERR_NOT_SUPPORTED,
     "VMDK sparse extent header: compression method 2: not supported"},
    // A grain larger than the header's grain size is damage, never data spread over the
    // grains after it.
    {"stream_grain64.vmdk", VERR_INVALID_FILE_BODY,
     "inflates to more than the header's grain size of 32768 bytes", true, true},
    {"stream_grain16.vmdk", VERR_INVALID_FILE_BODY,
     "inflates to more than the header's grain size of 8192 bytes", true, true},
    // Here the grain's deflated bytes are more than any grain of that size takes.
    {"stream_grain8.vmdk", VERR_INVALID_FILE_BODY,
     "more than a grain of the header's grain size of 4096 bytes takes", true, true},
    // qemu-img reads grains through the tables alone and passes over a marker's sector; one off
    // the grain grid says the grains are not what the header describes.
    {"stream_lba1.vmdk", VERR_INVALID_FILE_BODY,
     "its marker places it at sector 1, off the grid of the header's 128-sector grains", true,
     false},
};

TEST_F(SmifVmdkEdited, ReadAsQemuImgDoesOrRefusedWithTheCause) {
    jt_test::expect_edited_images(*dir_, kTable, verdicts_, read_file(*dir_ / "src.raw"));
    const std::string src = read_file(*dir_ / "src.raw");
    EXPECT_TRUE(read_file(*dir_ / "stream_nocomp.vmdk.raw") == src);
    // Both messages name their causes beyond the table's prefixes.
    pl_error err{};
    c_ptr<bd_dev, bd_close> dev(bd_open2s((*dir_ / "v4/split.vmdk").c_str(),
                                          OS_FILE_O_RDONLY | BD_OPEN_PROBE, nullptr, &err));
    EXPECT_NE(std::string(err.message).find("header: version 4: not supported"), std::string::npos)
        << err.message;
    dev.reset(bd_open2s((*dir_ / "stream_flags0.vmdk").c_str(), OS_FILE_O_RDONLY | BD_OPEN_PROBE,
                        nullptr, &err));
    ASSERT_TRUE(dev) << err.message;
    char buf[512];
    EXPECT_EQ(bd_pread(dev.get(), buf, sizeof(buf), 0), -1);
    EXPECT_NE(std::string(bd_last_errstr(dev.get())).find("compressed grain (medium offset 0)"),
              std::string::npos)
        << bd_last_errstr(dev.get());
}

// A NOACCESS extent's data are not read: its sectors read as zeros and the run says so before
// the first byte, where it is seen by default. The medium keeps its size (qemu-img leaves such
// an extent out, and every extent after it moves).
TEST_F(SmifVmdkEdited, ANoAccessExtentReadsAsZerosAndIsTold) {
    const ScratchDir &d = *dir_;
    std::string desc = read_file(d / "flat.vmdk");
    const std::string line = "RW 2048 FLAT \"flat-flat.vmdk\" 0";
    const size_t at = desc.find(line);
    ASSERT_NE(at, std::string::npos) << desc;
    desc.replace(at, line.size(),
                 "RW 1024 FLAT \"flat-flat.vmdk\" 0\nNOACCESS 512 FLAT \"flat-flat.vmdk\" 1024\n"
                 "RDONLY 512 FLAT \"flat-flat.vmdk\" 1536");
    write_file(d / "noaccess.vmdk", desc);
    std::string want = read_file(d / "src.raw");
    want.replace(512 << 10, 256 << 10, std::string(256 << 10, '\0'));
    jt_test::LogCapture log;
    bd_init();
    pl_error err{};
    c_ptr<bd_dev, bd_close> dev(
        bd_open2s((d / "noaccess.vmdk").c_str(), OS_FILE_O_RDONLY | BD_OPEN_PROBE, nullptr, &err));
    ASSERT_TRUE(dev) << err.message;
    EXPECT_TRUE(log.has(LOG2_ERR, "VMDK extent flat-flat.vmdk (named by")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_ERR,
                        "is NOACCESS: its 262144 bytes at medium offset 524288 read as "
                        "zeros"))
        << log.dump();
    ASSERT_EQ(bd_fsize(dev.get()), static_cast<int64_t>(want.size()));
    std::string got(want.size(), '\1');
    ASSERT_EQ(bd_pread(dev.get(), got.data(), got.size(), 0), static_cast<int64_t>(got.size()))
        << bd_last_errstr(dev.get());
    EXPECT_TRUE(got == want);
}

// A split sparse VMDK of more extents than the reader keeps open at once (a disk of over 128 GiB
// in 2 GiB extents): the first extents were closed again at the open, and their grain tables
// are read after they are opened anew.
TEST(SmifVmdkExtents, MoreExtentsThanOpenFilesReadEverywhere) {
    ScratchDir d;
    const std::string img = d / "big.vmdk";
    sh("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse " + quote(img) + " 132G");
    const int64_t far = int64_t{131} << 30;
    sh("qemu-io -f vmdk -c 'write -P 0xa5 0 64k' -c 'write -P 0x5a " + std::to_string(far) +
       " 64k' " + quote(img));
    ASSERT_GT(files_named(d, "big-s").size(), 64u);
    Image v(img, kRead);
    ASSERT_TRUE(v.dev);
    std::string buf(128 << 10, '\x01');
    for (const auto &[off, fill] :
         {std::pair{int64_t{0}, '\xa5'}, std::pair{far, '\x5a'}, std::pair{int64_t{0}, '\xa5'}}) {
        ASSERT_EQ(v.read(off, buf.data(), buf.size()), static_cast<int64_t>(buf.size()))
            << off << ": " << v.error();
        EXPECT_EQ(buf, std::string(64 << 10, fill) + std::string(64 << 10, '\0')) << off;
    }
}

// A descriptor that names an extent outside its own folder is read, and says so where a run
// shows it, before the first byte: a descriptor from elsewhere can name any file or device of
// the host. A name that stays inside, also through "..", is not told.
TEST_F(SmifHostile, ExtentsOutsideTheDescriptorsFolderAreTold) {
    const std::string src = read_file(*dir_ / "src.raw");
    struct Case {
        const char *file;
        const char *told;  // null: nothing
    };
    constexpr Case kCases[] = {
        {"sub/up.vmdk",
         "VMDK extent ../src.raw (named by *sub/up.vmdk) lies outside the "
         "descriptor's folder: that file is read as part of the image"},
        {"sub/abs.vmdk", "VMDK extent /*/src.raw (named by *sub/abs.vmdk) lies outside"},
        {"sub/inside.vmdk", nullptr},
        {"sub/back.vmdk", nullptr},
        {"flat/desc.vmdk", nullptr},
        {"disk.vmdk", nullptr},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.file);
        LogCapture log;
        Image img(*dir_ / c.file, kRead);
        ASSERT_NE(img.dev, nullptr);
        EXPECT_EQ(log.has(LOG2_ERR, "lies outside the descriptor's folder"), c.told != nullptr)
            << log.dump();
        if (c.told) {
            EXPECT_TRUE(says(log.dump(), c.told)) << log.dump();
        }
        EXPECT_TRUE(same_bytes(img.read_all(300000), src));
    }
}

// An extent of zeros holds its sectors of zeros (qemu-img leaves such an extent out).
TEST_F(SmifHostile, AnExtentOfZerosReadsAsZeros) {
    Image img(*dir_ / "flat_off/zero.vmdk", kRead);
    ASSERT_NE(img.dev, nullptr);
    const std::string want =
        std::string(512 * 512, '\0') + read_file(*dir_ / "flat_off/offsets.vmdk.raw");
    EXPECT_EQ(img.size(), static_cast<int64_t>(want.size()));
    EXPECT_TRUE(same_bytes(img.read_all(300000), want));
}

// Descriptors as other makers write them, every one read by the driver's own reader: names in
// the descriptor's declared encoding (the Windows product writes windows-1252), comments, tabs,
// and what it must refuse. Each starts from a split sparse disk by qemu-img whose first half
// is zeroed grains (table entry 1), its extent renamed "zé-s001.vmdk" (UTF-8 on disk).
TEST(SmifVmdkDescriptors, EncodingsCommentsAndTabsReadAsTheUtf8TwinOrAreRefused) {
    ScratchDir d;
    jt_test::peer_ok("cd '" + d.path() + R"(' && set -e
qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse,zeroed_grain=on base.vmdk 1M
qemu-io -f vmdk -c 'write -P 0xab 0 1M' -c 'write -z 0 512k' base.vmdk >/dev/null
)");
    const std::string base = read_file(d / "base.vmdk");
    const std::string line = "RW 2048 SPARSE \"base-s001.vmdk\"";
    ASSERT_NE(base.find(line), std::string::npos) << base;
    const std::string utf8_name = "z\xc3\xa9-s001.vmdk";
    const std::string extent = read_file(d / "base-s001.vmdk");
    write_file(d / utf8_name, extent);
    // The same extent whose header asks for what the reader does not know.
    std::string v7 = extent;
    store_le<uint32_t>(v7.data() + VMDK_OFF_VERSION, 7);
    store_le<uint32_t>(v7.data() + VMDK_OFF_FLAGS,
                       load_le<uint32_t>(v7.data() + VMDK_OFF_FLAGS) | 0x40000);
    write_file(d / "z\xc3\xa9-v7.vmdk", v7);
    const auto descriptor = [&](const std::string &encoding, const std::string &lines,
                                const std::string &parent = "ffffffff") {
        std::string t = base;
        t.replace(t.find(line), line.size(), lines);
        t.replace(t.find("parentCID=ffffffff"), 18,
                  "encoding=\"" + encoding + "\"\nparentCID=" + parent);
        return t;
    };
    struct Case {
        const char *file;
        std::string text;
        int32_t code;  // 0: reads as the UTF-8 twin
        const char *message;
        bool qemu_reads;  // qemu-img convert's answer, where it differs the comment says why
    };
    const Case cases[] = {
        {"utf8.vmdk", descriptor("UTF-8", "RW 2048 SPARSE \"" + utf8_name + "\""), 0, "", true},
        // qemu-img takes the name's bytes as they stand, and finds no such file.
        {"cp1252.vmdk", descriptor("windows-1252", "RW 2048 SPARSE \"z\xe9-s001.vmdk\""), 0, "",
         false},
        {"cp1252_v7.vmdk", descriptor("windows-1252", "RW 2048 SPARSE \"z\xe9-v7.vmdk\""),
         VERR_NOT_SUPPORTED, "header: version 7: not supported", false},
        {"comment.vmdk",
         descriptor("UTF-8", "# RW 4096 SPARSE \"gone.vmdk\"\n\n  # another\nRW 2048 SPARSE \"" +
                                 utf8_name + "\""),
         0, "", true},
        {"tabs.vmdk", descriptor("UTF-8", "\tRW\t2048\tSPARSE\t\"" + utf8_name + "\""), 0, "",
         true},
        // qemu-img again takes the bytes as they stand.
        {"sjis.vmdk", descriptor("Shift_JIS", "RW 2048 SPARSE \"z\x82\xa0-s001.vmdk\""),
         VERR_NOT_SUPPORTED, "in the encoding Shift_JIS, which is not decoded: not supported",
         false},
        // qemu-img reads the parent it names, which is not there.
        {"child.vmdk",
         descriptor("UTF-8", "RW 2048 SPARSE \"" + utf8_name + "\"",
                    "12345678\nparentFileNameHint=\"parent.vmdk\""),
         VERR_NOT_SUPPORTED, "holding changes to a parent image (parent.vmdk), which is not read",
         false},
    };
    std::string script = "cd '" + d.path() + "' && for f in";
    for (const Case &c : cases) {
        write_file(d / c.file, c.text);
        script += std::string(" ") + c.file;
    }
    script += "; do qemu-img convert -O raw $f $f.raw >/dev/null 2>&1; echo $f $?; done";
    const std::string verdicts = jt_test::peer_ok(script);
    const std::string want = read_file(d / "utf8.vmdk.raw");
    ASSERT_EQ(want.size(), 1u << 20);
    EXPECT_TRUE(want == std::string(512 << 10, '\0') + std::string(512 << 10, '\xab'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_NE(verdicts.find(std::string(c.file) + (c.qemu_reads ? " 0\n" : " 1\n")),
                  std::string::npos)
            << verdicts;
        Image img;
        if (c.code != 0) {
            EXPECT_FALSE(img.open(d / c.file, kRead));
            EXPECT_EQ(img.code(), c.code) << img.error();
            EXPECT_NE(img.error().find(c.message), std::string::npos) << img.error();
            continue;
        }
        ASSERT_TRUE(img.open(d / c.file, kRead)) << img.error();
        EXPECT_TRUE(same_bytes(img.read_all(300000), want));
    }
}

}  // namespace
