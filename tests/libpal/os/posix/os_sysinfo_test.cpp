// System description, architecture, file-system types, volumes, disk models and mounts.
#include "libpal/os/posix/os_sysinfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_process.h"
#include "liblog/liblog.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

using jt_test::EnvVar;

// Points the system files at a fixture tree for the life of the object.
class SysRoot {
  public:
    // Sends every system-file read of the library to dir. The destructor passes nullptr instead of
    // restoring an earlier root, so if one SysRoot is nested inside another, the outer one's reads
    // go back to the real files once the inner one dies.
    explicit SysRoot(const std::string &dir) { os_sysinfo_set_root(dir.c_str()); }
    ~SysRoot() { os_sysinfo_set_root(nullptr); }
};

// Runs cmd through os_popen_sh and returns its output with all trailing newlines removed, so it
// can be compared with text the library builds. A null output becomes empty text. A nonzero status
// marks the test failed, but the text is still returned.
std::string sh(const std::string &cmd) {
    char *out = nullptr;
    EXPECT_EQ(os_popen_sh(cmd.c_str(), 0, &out, nullptr), 0) << cmd;
    std::string s = out ? out : "";
    os_free(out);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// os_fs_type maps a statfs magic number to a fixed name, with the case exactly as listed; two
// different magics give the same name. An unknown value returns the fallback text and logs the
// value in hex at verbose level. /proc on the running machine checks the mapping against a real
// statfs.
TEST(FsType, NamesByMagic) {
    struct Case {
        uint32_t magic;
        const char *name;
    };
    const Case cases[] = {
        {0xef53, "EXT4"},          {0x2f, "QNX4"},        {0x138f, "MINIX"},
        {0x2011bab0, "exfat"},     {0x5346544e, "ntfs"},  {0x564f4654, "vfat"},
        {0x9123683e, "BTRFS"},     {0x73727279, "BTRFS"}, {0x65735546, "VMHGFS-FUSE"},
        {0x794c7630, "OVERLAYFS"}, {0xf995e849, "HPFS"},  {0x1021994, "TMPFS"},
    };
    // std::hex makes a failing case print its magic number in hex.
    for (const Case &c : cases) EXPECT_STREQ(os_fs_type(c.magic), c.name) << std::hex << c.magic;
    jt_test::LogCapture log;
    EXPECT_STREQ(os_fs_type(1), "UNKOWN");
    EXPECT_TRUE(log.has(LOG2_VERB, "unkown fs_type=0x1\n")) << log.dump();
    struct statfs sf {};
    ASSERT_EQ(statfs("/proc", &sf), 0);
    EXPECT_STREQ(os_fs_type(static_cast<uint32_t>(sf.f_type)), "PROC");
}

// The expected text is uname's five fields joined by blanks, then one blank, then the release
// file's content with its leading blanks, trailing blank and newline removed.
TEST(SystemText, InfoMatchesUname) {
    jt_test::ScratchDir root;
    root.put("etc/redhat-release", "  Fixture Linux 9 \n");
    SysRoot sys(root.path());
    char info[512];
    ASSERT_EQ(os_get_info(info, sizeof info), 0);
    EXPECT_EQ(std::string(info), sh("uname -s -n -r -v -m") + " Fixture Linux 9");
    // os_get_info_once returns text equal to a fresh os_get_info call made just before it.
    EXPECT_STREQ(os_get_info_once(), info);
    // Made once: a changed file is not read again.
    root.put("etc/redhat-release", "Other");
    EXPECT_STREQ(os_get_info_once(), info);
}

TEST(SystemText, Architecture) {
    EXPECT_EQ(std::string(os_get_arch()), sh("uname -m"));
    // Equal pointers show the architecture text is kept after the first call. The forked child
    // switches to a 32-bit personality and calls os_sysinfo_set_root before asking again, and the
    // library must then report x86. Exit code 10 means personality itself failed; 11 means a wrong
    // name.
    EXPECT_EQ(os_get_arch(), os_get_arch());
#if defined(__x86_64__)
    // A 32-bit personality makes uname report i686.
    EXPECT_EXIT(
        {
            if (personality(PER_LINUX32) == -1) _exit(10);
            os_sysinfo_set_root(nullptr);
            _exit(strcmp(os_get_arch(), "x86") == 0 ? 0 : 11);
        },
        testing::ExitedWithCode(0), "");
#endif
}

TEST(SystemText, DistributionFallbacks) {
    struct File {
        const char *name;
        std::string content;
    };
    struct Case {
        std::vector<File> files;
        std::string name;
    };
    const std::string lsb =
        "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_DESCRIPTION=\" Ubuntu 22.04.3 LTS \"\n";
    const std::string os_release =
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\nID=debian\n";
    // Each case gets a fresh fixture tree. Together they fix the order: lsb-release's
    // DISTRIB_DESCRIPTION, then redhat-release, then os-release's PRETTY_NAME. A source that is
    // missing, blank or lacks its key is skipped. Quotes, blanks and a CR before the newline are
    // trimmed. Redhat text of 100 characters is cut to 63, but a 300-character lsb description
    // gives the fallback rather than a cut value.
    const Case cases[] = {
        {{{"etc/lsb-release", lsb}, {"etc/redhat-release", "Fedora"}}, "Ubuntu 22.04.3 LTS"},
        {{{"etc/redhat-release", "Rocky Linux release 9.3 (Blue Onyx)\n"},
          {"etc/os-release", os_release}},
         "Rocky Linux release 9.3 (Blue Onyx)"},
        {{{"etc/lsb-release", "DISTRIB_ID=x\n"}, {"etc/os-release", os_release}},
         "Debian GNU/Linux 12 (bookworm)"},
        {{{"etc/redhat-release", "   \n"}, {"etc/os-release", os_release}},
         "Debian GNU/Linux 12 (bookworm)"},
        {{{"etc/redhat-release", std::string(100, 'r')}}, std::string(63, 'r')},
        {{{"etc/lsb-release", "DISTRIB_DESCRIPTION=" + std::string(300, 'l') + "\n"}},
         "unkown linux"},
        {{{"etc/os-release", "PRETTY_NAME=\n"}}, "unkown linux"},
        {{}, "unkown linux"},
    };
    for (const Case &c : cases) {
        jt_test::ScratchDir root;
        for (const File &f : c.files) root.put(f.name, f.content);
        SysRoot sys(root.path());
        EXPECT_EQ(std::string(os_distro_name()), c.name);
    }
    // The machine's own files, read the same way, against Python's reading of them.
    const std::string want =
        sh("/usr/bin/python3 -c \"import platform; "
           "print(platform.freedesktop_os_release()['PRETTY_NAME'])\"");
    // The answer comes from os-release alone only when neither earlier source exists, so only then
    // can it be compared with Python's PRETTY_NAME, cut to the same 63 characters. The SysRoot
    // from the loop is gone by now, so the real /etc is read.
    if (access("/etc/lsb-release", F_OK) != 0 && access("/etc/redhat-release", F_OK) != 0) {
        EXPECT_EQ(std::string(os_distro_name()), want.substr(0, 63));
    }
}

// os_path_existing_parent walks back from the path to the nearest part that exists. Trailing and
// repeated slashes are dropped, so a//b/// ends at a. A missing absolute path ends at /, and a
// missing relative path ends at '.'.
TEST(Volume, ExistingParent) {
    jt_test::ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
    struct Case {
        std::string path;
        std::string parent;
    };
    const Case cases[] = {
        {dir.file("a"), dir.file("a")},
        {dir.file("a/"), dir.file("a")},
        {dir.file("a/b/c/d.img"), dir.file("a")},
        {dir.file("a//b///"), dir.file("a")},
        {"/no-such-top-jt/x", "/"},
        {"/", "/"},
        {"no-such-rel-jt/x", "."},
    };
    for (const Case &c : cases) {
        char out[4096];
        EXPECT_EQ(std::string(os_path_existing_parent(c.path.c_str(), out, sizeof out)), c.parent)
            << c.path;
    }
}

// The target file and its directories do not exist yet, and the call still succeeds. The figures
// must equal a statfs of the scratch directory.
TEST(Volume, SpaceOfRealFileSystem) {
    jt_test::ScratchDir dir;
    os_vol_info v{};
    ASSERT_EQ(get_popen_val(dir.file("not/yet/there.img").c_str(), &v), 0);
    struct statfs sf {};
    ASSERT_EQ(statfs(dir.path().c_str(), &sf), 0);
    // Casting f_bsize to 64 bits before multiplying keeps a large volume's byte count from
    // overflowing.
    EXPECT_EQ(v.total, static_cast<uint64_t>(sf.f_bsize) * sf.f_blocks);
    EXPECT_LE(v.avail, v.free);
    EXPECT_LE(v.free, v.total);
    // A file system reporting a zero name length is given 255.
    EXPECT_EQ(v.max_name_len, sf.f_namelen ? sf.f_namelen : 255u);
    EXPECT_STREQ(v.fs_type, os_fs_type(static_cast<uint32_t>(sf.f_type)));
    // No flags are set for an ordinary writable scratch directory.
    EXPECT_EQ(v.flags, 0u);
    char mnt[4096];
    EXPECT_EQ(os_path_mount_point(dir.path().c_str(), mnt, sizeof mnt), 0);
}

// A labelled ext4 image stands for the mounted device; blkid itself reads the label.
TEST(Volume, LabelFromBlkidByMountDevice) {
    jt_test::ScratchDir dir;
    const std::string img = dir.file("disk.img");
    std::ofstream(img).close();
    // 2 << 20 bytes is 2 MiB, made as a sparse file for mkfs.ext4 to format.
    ASSERT_EQ(truncate(img.c_str(), 2 << 20), 0);
    const std::string mkfs =
        "PATH=/usr/sbin:/sbin:$PATH mkfs.ext4 -q -F -L 'jt label' '" + img + "'";
    ASSERT_EQ(system(mkfs.c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("mount point").c_str(), 0755), 0);
    // A program named blkid early on PATH must not be the one that runs.
    dir.put("evil/blkid", "#!/bin/sh\necho EVIL\n");
    ASSERT_EQ(chmod(dir.file("evil/blkid").c_str(), 0755), 0);
    // PATH is set for the life of path. If the copy in evil ran, the label would come back as EVIL
    // rather than the image's label.
    EnvVar path("PATH", dir.file("evil") + ":/usr/sbin:/usr/bin:/sbin:/bin");

    jt_test::ScratchDir root;
    // The first entry names a directory that does not exist and must be passed over. The second
    // writes the blank as \040, which must be decoded. Its directory lies on the scratch
    // directory's device, so the device field, the image file, is where the label is read from.
    root.put("etc/mtab", "tmpfs /no-such-mount-jt tmpfs rw 0 0\n" + img + " " + dir.path() +
                             "/mount\\040point ext4 rw 0 0\n");
    SysRoot sys(root.path());
    os_vol_info v{};
    ASSERT_EQ(get_popen_val(dir.file("mount point/new/file.img").c_str(), &v), 0);
    EXPECT_STREQ(v.label, "jt label");
    char mnt[4096];
    // The mount point comes back with \040 already turned into a blank.
    ASSERT_EQ(os_path_mount_point(dir.file("mount point").c_str(), mnt, sizeof mnt), 0);
    EXPECT_EQ(std::string(mnt), dir.file("mount point"));

    // A device that is no file carries no label.
    root.put("etc/mtab", "tmpfs " + dir.path() + " tmpfs rw 0 0\n");
    // With tmpfs as the device field, no file is named, so the call still succeeds but the label
    // stays empty.
    v = {};
    ASSERT_EQ(get_popen_val(dir.file("x").c_str(), &v), 0);
    EXPECT_STREQ(v.label, "");
    // No entry with the path's device: no mount point.
    root.put("etc/mtab", "proc /proc proc rw 0 0\n");
    // /proc lies on a different device from the scratch directory, so no entry matches and the
    // whole call fails.
    EXPECT_EQ(get_popen_val(dir.file("x").c_str(), &v), -1);
}

// Each field of os_statvfs_rec must equal the same field of a direct statvfs on /proc. A path that
// does not exist gives -1.
TEST(Volume, StatvfsFields) {
    os_statvfs_rec r{};
    struct statvfs v {};
    ASSERT_EQ(os_statvfs("/proc", &r), 0);
    ASSERT_EQ(statvfs("/proc", &v), 0);
    EXPECT_EQ(r.bsize, v.f_bsize);
    EXPECT_EQ(r.frsize, v.f_frsize);
    EXPECT_EQ(r.blocks, v.f_blocks);
    EXPECT_EQ(r.files, v.f_files);
    EXPECT_EQ(r.fsid, v.f_fsid);
    EXPECT_EQ(r.flag, v.f_flag);
    EXPECT_EQ(r.namemax, v.f_namemax);
    EXPECT_EQ(os_statvfs("/no/such/path-jt", &r), -1);
}

// Canned answers of the device requests.
struct FakeDevice {
    // Each flag or nonzero value turns on one canned answer in fake_ioctl; everything left at zero
    // makes that request fail.
    bool ata = false;
    uint8_t identify[512] = {};
    int sg_version = 0;
    bool sg_ok = false;
    uint8_t inquiry[96] = {};
    // Copied into io->info, where SG_INFO_CHECK marks the answer as an error.
    int sg_info = 0;
};
// A global, because fake_ioctl is installed as a plain function pointer with no context.
// DevModel::SetUp resets it before each test.
FakeDevice g_dev;

// Replaces ioctl. Each request is answered only when its switch in g_dev is on; anything else
// fails with ENOTTY. The fd is ignored. SG_IO is answered only for a request built exactly as
// checked: interface id, command bytes, a 96-byte read from the device and a 20000 timeout. A
// change in how the library builds that request therefore shows up as an empty model.
int fake_ioctl(int, unsigned long request, void *arg) {
    if (request == HDIO_GET_IDENTITY && g_dev.ata) {
        memcpy(arg, g_dev.identify, sizeof g_dev.identify);
        return 0;
    }
    if (request == SG_GET_VERSION_NUM && g_dev.sg_version) {
        *static_cast<int *>(arg) = g_dev.sg_version;
        return 0;
    }
    if (request == SG_IO && g_dev.sg_ok) {
        auto *io = static_cast<sg_io_hdr_t *>(arg);
        const auto *cdb = io->cmdp;
        if (io->interface_id != 'S' || cdb[0] != 0x12 || cdb[4] != 96 || io->dxfer_len != 96 ||
            io->dxfer_direction != SG_DXFER_FROM_DEV || io->timeout != 20000)
            return -1;
        memcpy(io->dxferp, g_dev.inquiry, sizeof g_dev.inquiry);
        io->info = static_cast<unsigned>(g_dev.sg_info);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

// Fills n bytes with blanks, then copies text over them without its terminator. This gives the
// blank-padded fixed-width fields that device answers use. text must fit in n bytes.
void put_field(uint8_t *at, size_t n, const char *text) {
    memset(at, ' ', n);
    memcpy(at, text, strlen(text));
}

class DevModel : public testing::Test {
  protected:
    // Zeroing g_dev keeps one test's answers from leaking into the next. The root points at an
    // empty scratch tree, so the sysfs, /proc/mtd and cmdline lookups find only what a test puts
    // there. TearDown undoes these steps in reverse order.
    void SetUp() override {
        g_dev = FakeDevice{};
        os_sysinfo_set_ioctl(fake_ioctl);
        sys_ = std::make_unique<SysRoot>(root_.path());
    }
    void TearDown() override {
        sys_.reset();
        os_sysinfo_set_ioctl(nullptr);
    }
    // fd -1 works because fake_ioctl ignores it. The device name alone chooses which lookups
    // apply.
    std::string model(const char *name) {
        char out[128];
        return os_dev_get_model(-1, out, sizeof out, name);
    }
    jt_test::ScratchDir root_;
    std::unique_ptr<SysRoot> sys_;
};

// Physical-memory device names give a fixed model even though every request fails here.
TEST_F(DevModel, PhysicalMemory) {
    for (const char *p : {"/dev/mem", "/dev/pmem", "/dev/ram"})
        EXPECT_EQ(model(p), "PhysicalMemory") << p;
}

// The model is read from 40 bytes at offset 54 and the serial from 20 bytes at offset 20. Blanks
// on both sides are trimmed, and the two are joined with '|'.
TEST_F(DevModel, AtaIdentifyModelAndSerial) {
    g_dev.ata = true;
    put_field(g_dev.identify + 54, 40, "WDC WD10EZEX-08WN4A0");
    put_field(g_dev.identify + 20, 20, "  WCC6Y0ABC123");
    jt_test::LogCapture log;
    EXPECT_EQ(model("/dev/sda"), "WDC WD10EZEX-08WN4A0|WCC6Y0ABC123");
    EXPECT_TRUE(log.has(LOG2_VERB, "HDIO_GET_IDENTITY ret=0")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_VERB, "tmp1=WDC WD10EZEX-08WN4A0|WCC6Y0ABC123\n")) << log.dump();
    // A serial with anything but letters and digits is left out.
    put_field(g_dev.identify + 20, 20, "WD-WCC6Y0");
    EXPECT_EQ(model("/dev/sda"), "WDC WD10EZEX-08WN4A0");
    // A full 40-byte model has no terminator of its own.
    memset(g_dev.identify + 54, 'M', 40);
    memset(g_dev.identify + 20, 0, 20);
    // An all-zero serial is dropped along with the bar. A model of 40 'M's comes back whole, so
    // the copy must add its own terminator after byte 40.
    EXPECT_EQ(model("/dev/sda"), std::string(40, 'M'));
}

// Vendor is read from 8 bytes at offset 8, product from 16 at offset 16, revision from 4 at offset
// 32. Vendor and product are trimmed and joined with '-'. The revision is only logged, and the
// version request is made once per call.
TEST_F(DevModel, ScsiInquiryVendorAndProduct) {
    g_dev.sg_version = 30536;
    g_dev.sg_ok = true;
    put_field(g_dev.inquiry + 8, 8, "SanDisk");
    put_field(g_dev.inquiry + 16, 16, "Cruzer Blade");
    put_field(g_dev.inquiry + 32, 4, "1.00");
    jt_test::LogCapture log;
    EXPECT_EQ(model("/dev/sdb"), "SanDisk-Cruzer Blade");
    EXPECT_TRUE(log.has(LOG2_VERB, "3: 1.00\n")) << log.dump();
    EXPECT_EQ(log.count(LOG2_VERB, "SG_GET_VERSION_NUM ret=0"), 1) << log.dump();
    // An old driver or an error in the answer moves on to sysfs (empty here).
    g_dev.sg_version = 20000;
    // A version of 20000 is refused, so no SG_IO is sent. The empty sysfs tree then gives empty
    // text.
    EXPECT_EQ(model("/dev/sdb"), "");
    g_dev.sg_version = 30536;
    g_dev.sg_info = SG_INFO_CHECK;
    EXPECT_EQ(model("/dev/sdb"), "");
}

// Only the first line of the sysfs model file is used, trimmed on both sides. A device with no
// file gives empty text.
TEST_F(DevModel, SysfsModel) {
    root_.put("sys/block/sdz/device/model", "  Virtual Disk    \nsecond line\n");
    EXPECT_EQ(model("/dev/sdz"), "Virtual Disk");
    EXPECT_EQ(model("/dev/sdy"), "");
}

// mtdblockN takes the quoted name from the line for mtdN, blanks inside the quotes included. A
// number with no line gives empty text.
TEST_F(DevModel, MtdPartitionName) {
    root_.put("proc/mtd",
              "dev:    size   erasesize  name\n"
              "mtd0: 00040000 00020000 \"u-boot\"\n"
              "mtd3: 00100000 00020000 \"u-boot env\"\n"
              "mtd31: 00100000 00020000 \"wrong\"\n");
    EXPECT_EQ(model("/dev/mtdblock0"), "u-boot");
    EXPECT_EQ(model("/dev/mtdblock3"), "u-boot env");
    EXPECT_EQ(model("/dev/mtdblock9"), "");
    // Short and odd lines give nothing rather than a wrong column.
    root_.put("proc/mtd", "mtd5:\nmtd6: 1 2\nmtd7: 1 2 \"\"\n\n\n");
    // A name with no number must not match any line.
    for (const char *dev : {"/dev/mtdblock5", "/dev/mtdblock6", "/dev/mtdblock7", "/dev/mtdblock"})
        EXPECT_EQ(model(dev), "") << dev;
}

// mmcblk1pN and bmlN take the N-th entry of mtdparts, counting from 1: p1 is boot, p3 is data,
// bml2 is sys. Partition 0, a number past the end, a missing number, or one too large to hold in
// an integer gives empty text.
TEST_F(DevModel, KernelCommandLinePartitions) {
    root_.put("proc/cmdline",
              "console=ttyS0 mtdparts=x:1m(boot),2m(sys),-(data) root=/dev/mmcblk1p2\n");
    struct Case {
        const char *name;
        const char *model;
    };
    const Case cases[] = {
        {"/dev/mmcblk1p3", "data"},
        {"/dev/mmcblk1p1", "boot"},
        {"/dev/mmcblk1p4", ""},
        {"/dev/mmcblk1p0", ""},
        {"/dev/mmcblk1p", ""},
        {"/dev/bml2", "sys"},
        {"/dev/mmcblk1p99999999999999", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(model(c.name), c.model) << c.name;
    // A missing list, an empty list, an unclosed or reversed bracket and an empty name each give
    // empty text for partition 1, never a guessed name.
    const char *hostile[] = {
        "console=ttyS0\n",     "mtdparts=",    "mtdparts=x:1m(boot",
        "mtdparts=x:1m)boot(", "mtdparts=x:(", "mtdparts=x:1m() rest",
    };
    for (const char *text : hostile) {
        root_.put("proc/cmdline", text);
        EXPECT_EQ(model("/dev/mmcblk1p1"), "") << text;
    }
}

// /dev/null answers no device request and matches no fallback name, so the result must be empty
// text rather than the 'x' put in the buffer first.
TEST(DevModelReal, DeviceWithoutAnswers) {
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    char out[128] = "x";
    EXPECT_STREQ(os_dev_get_model(fd, out, sizeof out, "/dev/null"), "");
    close(fd);
}

// For a device listed twice, the first line wins: /mnt/a and ext4. The field name picks the
// column; mnt_opts is refused, and an unlisted device gives -1.
TEST(DevMount, EntriesOfTheMountTable) {
    jt_test::ScratchDir root;
    root.put("etc/mtab",
             "/dev/sda1 /mnt/a ext4 rw 0 0\n/dev/sdb1 /mnt/with\\040blank vfat rw 0 0\n"
             "/dev/sda1 /mnt/again xfs rw 0 0\n");
    SysRoot sys(root.path());
    char out[256];
    ASSERT_EQ(os_dev_get_mount("/dev/sda1", "mnt_dir", out, sizeof out), 0);
    EXPECT_STREQ(out, "/mnt/a");
    ASSERT_EQ(os_dev_get_mount("/dev/sda1", "mnt_type", out, sizeof out), 0);
    EXPECT_STREQ(out, "ext4");
    ASSERT_EQ(os_dev_get_mount("/dev/sdb1", "mnt_dir", out, sizeof out), 0);
    EXPECT_STREQ(out, "/mnt/with blank");
    EXPECT_EQ(os_dev_get_mount("/dev/sda1", "mnt_opts", out, sizeof out), -1);
    EXPECT_EQ(os_dev_get_mount("/dev/sdc1", "mnt_dir", out, sizeof out), -1);
    // /proc/mounts serves when there is no /etc/mtab.
    unlink(root.file("etc/mtab").c_str());
    root.put("proc/mounts", "/dev/sdc1 /data btrfs rw 0 0\n");
    ASSERT_EQ(os_dev_get_mount("/dev/sdc1", "mnt_dir", out, sizeof out), 0);
    EXPECT_STREQ(out, "/data");
    unlink(root.file("proc/mounts").c_str());
    jt_test::LogCapture log;
    EXPECT_EQ(os_dev_get_mount("/dev/sdc1", "mnt_dir", out, sizeof out), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "setmntent failed\n")) << log.dump();
}

// The device may be given as /dev/sda or as sda. The first line is trimmed of tabs and blanks and
// cut to 255 characters. A missing attribute gives nullptr. The caller frees the result with
// os_free.
TEST(DevSysfs, FirstLineTrimmedAndBounded) {
    jt_test::ScratchDir root;
    root.put("sys/block/sda/device/vendor", "\tATA     \n");
    root.put("sys/block/sda/device/model", std::string(400, 'm'));
    SysRoot sys(root.path());
    char *v = os_dev_sysfs_attr("/dev/sda", "vendor");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "ATA");
    os_free(v);
    v = os_dev_sysfs_attr("sda", "model");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), std::string(255, 'm'));
    os_free(v);
    EXPECT_EQ(os_dev_sysfs_attr("/dev/sda", "rev"), nullptr);
}

TEST(Switches, RootAndHibernate) {
    // os_is_root follows the effective user id, not the real one.
    EXPECT_EQ(os_is_root(), geteuid() == 0 ? 1 : 0);
    EXPECT_EQ(os_hibernate_disable(), 0);
    EXPECT_EQ(os_hibernate_enable(), 0);
}

}  // namespace
