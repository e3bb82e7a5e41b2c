// jtdd reading disk images made, damaged and renamed by other tools, as an examiner meets
// them: the exit status, the message that names the cause, and the digest of what was read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/report_text.h"
#include "support/run_cmd.h"
#include "support/test_data.h"

namespace {

using jt_test::plain;
using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::write_file;

std::string sh(const std::string &cmd) {
    int st = -1;
    std::string out = jt_test::peer_output(cmd + " 2>&1", &st);
    EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return out;
}

std::string md5_of(const std::string &file) {
    return jt_test::first_word(sh("md5sum '" + file + "'"));
}

// One source, its images made by the peers and by jtdd itself, then renamed or cut; each run
// of jtdd on them either ends 0 with the digest qemu-img's reading gives, or ends non-zero
// with a message that names the cause.
TEST(ImagesFromOutside, StatusMessageAndDigest) {
    ScratchDir d;
    write_file(d / "src.raw", jt_test::mixed_bytes(1 << 20, 31));
    sh("cd '" + d.path() + R"(' && set -e
qemu-img convert -f raw -O vmdk src.raw disk.vmdk
cp disk.vmdk evidence.vmdk
qemu-io -c 'write -P 0x77 0 1M' evidence.vmdk >/dev/null
qemu-img convert -O raw evidence.vmdk evidence.raw
cp evidence.vmdk gone.vmdk
qemu-img convert -f raw -O qcow2 -o cluster_size=4096 src.raw c4.qcow2
head -c $(($(stat -c %s c4.qcow2) - 100)) c4.qcow2 > cut.qcow2
qemu-img convert -O raw cut.qcow2 cut.qcow2.raw
qemu-img create -q -f qcow2 -b c4.qcow2 -F qcow2 backed.qcow2
qemu-img convert -f raw -O vpc src.raw bad.vhd
qemu-img create -q -f qcow2 zeroed.qcow2 2M
qemu-io -f qcow2 -c 'write -P 0xab 0 2M' -c 'write -z 0 512k' -c 'discard 1M 512k' \
  zeroed.qcow2 >/dev/null
qemu-img convert -O raw zeroed.qcow2 zeroed.qcow2.raw
qemu-img create -q -f vmdk -o zeroed_grain=on zeroed.vmdk 2M
qemu-io -f vmdk -c 'write -P 0xab 0 2M' -c 'write -z 0 1M' zeroed.vmdk >/dev/null
qemu-img convert -O raw zeroed.vmdk zeroed.vmdk.raw
mkdir sub
cat src.raw src.raw > sub/two.bin
head -c 1000000 src.raw > sub/short.bin
split -a 3 --numeric-suffixes=1 -b 200000 src.raw seg.
rm seg.003
split -d -a 3 --numeric-suffixes=0 -b 200000 src.raw zero.
)");
    // A descriptor laid over a raw file from its second MiB; one whose file is short of its
    // line; one that names a file outside its folder.
    const std::string head =
        "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
        "createType=\"monolithicFlat\"\n\n# Extent description\n";
    const std::string tail = "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n";
    write_file(d / "sub/offset.vmdk", head + "RW 2048 FLAT \"two.bin\" 2048\n" + tail);
    write_file(d / "sub/short.vmdk", head + "RW 2048 FLAT \"short.bin\" 2048\n" + tail);
    write_file(d / "sub/up.vmdk", head + "RW 2048 FLAT \"../src.raw\" 0\n" + tail);
    // An L2 entry of the qcow2 that points into its own L1 table.
    std::string l2 = read_file(d / "c4.qcow2");
    ASSERT_EQ(l2.substr(12288, 8), std::string("\x80\0\0\0\0\0\x40\0", 8)) << "L2 table";
    l2.replace(16384 + 8, 8, std::string("\x80\0\0\0\0\0\x30\0", 8));
    write_file(d / "l2.qcow2", l2);
    std::string vhd = read_file(d / "bad.vhd");
    vhd[48 + 7] = static_cast<char>(vhd[48 + 7] ^ 0x10);  // the size in the footer's copy at 0
    write_file(d / "bad.vhd", vhd);
    // A JTZ image and an E01 written by jtdd, then cut short.
    ASSERT_EQ(
        run_cmd(JTDD_PATH, {"if=" + d / "src.raw", "of=" + d / "whole.jtz", "bs=4096"}).status, 0);
    ASSERT_EQ(run_cmd(JTDD_PATH, {"if=" + d / "src.raw", "of=" + d / "whole.E01"}).status, 0);
    const std::string jtz = read_file(d / "whole.jtz");
    write_file(d / "cut.jtz", jtz.substr(0, jtz.size() / 3));
    write_file(d / "cut.E01", read_file(d / "whole.E01").substr(0, 512));
    sh("rm '" + d / "disk.vmdk" + "'");

    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool ok;
        std::string says;  // in the standard error
        std::string md5;   // printed on success
    };
    const Case cases[] = {
        {"renamed VMDK whose first name is gone",
         {"if=" + d / "evidence.vmdk", "hash_mode=md5"},
         true,
         "",
         md5_of(d / "evidence.raw")},
        {"qcow2 cut by 100 bytes",
         {"if=" + d / "cut.qcow2", "hash_mode=md5"},
         true,
         "reads as zeros",
         md5_of(d / "cut.qcow2.raw")},
        {"qcow2 with zeroed and discarded clusters",
         {"if=" + d / "zeroed.qcow2", "hash_mode=md5"},
         true,
         "",
         md5_of(d / "zeroed.qcow2.raw")},
        {"qcow2 with an L2 entry into its L1 table",
         {"if=" + d / "l2.qcow2", "of=" + d / "out.raw"},
         false,
         "L2 entry 1 of the table at offset 16384 (medium offset 4096): cluster at offset 12288 "
         "inside the L1 table",
         ""},
        {"VMDK with zeroed grains",
         {"if=" + d / "zeroed.vmdk", "hash_mode=md5"},
         true,
         "",
         md5_of(d / "zeroed.vmdk.raw")},
        {"VMDK flat extent at a sector offset",
         {"if=" + d / "sub/offset.vmdk", "hash_mode=md5"},
         true,
         "",
         md5_of(d / "src.raw")},
        {"VMDK flat extent short of its line",
         {"if=" + d / "sub/short.vmdk", "hash_mode=md5"},
         false,
         "1000000 bytes, short of the 1048576 bytes its line reads from offset 1048576",
         ""},
        {"VMDK extent outside the descriptor's folder",
         {"if=" + d / "sub/up.vmdk", "hash_mode=md5"},
         true,
         "VMDK extent ../src.raw (named by " + d / "sub/up.vmdk" +
             ") lies outside the descriptor's folder",
         md5_of(d / "src.raw")},
        {"split raw with a missing segment",
         {"if=" + d / "seg.001", "hash_mode=md5"},
         false,
         "seg.003 missing: the set goes on with seg.004",
         ""},
        {"split raw numbered from 0, named from 1",
         {"if=" + d / "zero.001", "hash_mode=md5"},
         false,
         "zero.000 stands before " + d / "zero.001" + ": the set begins there",
         ""},
        {"split raw numbered from 0, named from 0",
         {"if=" + d / "zero.000", "hash_mode=md5"},
         true,
         "",
         md5_of(d / "src.raw")},
        {"qcow2 with a backing file",
         {"if=" + d / "backed.qcow2", "hash_mode=md5"},
         false,
         "backing file (c4.qcow2), which is not read: not supported",
         ""},
        {"E01 cut at 512 bytes",
         {"if=" + d / "cut.E01", "hash_mode=md5"},
         false,
         "EWF segment files corrupted",
         ""},
        {"E01 cut at 512 bytes, copied",
         {"if=" + d / "cut.E01", "of=" + d / "out.raw"},
         false,
         "EWF segment files corrupted",
         ""},
        {"VHD footer copy damaged",
         {"if=" + d / "bad.vhd", "hash_mode=md5"},
         false,
         "VHD footer copy at offset 0: checksum mismatch",
         ""},
        {"JTZ cut short, hashed",
         {"if=" + d / "cut.jtz", "hash_mode=md5"},
         false,
         "the image is cut short: its records end at ",
         ""},
        {"JTZ cut short, copied",
         {"if=" + d / "cut.jtz", "of=" + d / "out.raw"},
         false,
         "the image is cut short: its records end at ",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run_cmd(JTDD_PATH, c.args);
        const std::string all = plain(r.out + r.err);
        EXPECT_EQ(r.status == 0, c.ok) << r.status << "\n" << all;
        EXPECT_NE(plain(r.err).find(c.says), std::string::npos) << all;
        if (c.ok) {
            EXPECT_NE(all.find("MD5: " + c.md5), std::string::npos) << all;
        } else {
            EXPECT_EQ(all.find("MD5: "), std::string::npos) << "no digest of a failed run\n" << all;
        }
    }
}

// An E01 holds whole sectors: an input of 1,000,001 bytes becomes a medium of 1,000,448, the
// stored digests cover the padded medium (ewfverify passes), and the run says so beside its
// own digest of the input.
TEST(ImagesFromOutside, OddSizedInputIntoE01IsToldAndVerifies) {
    ScratchDir d;
    write_file(d / "in.raw", jt_test::mixed_bytes(1000001, 32));
    const auto r = run_cmd(JTDD_PATH, {"if=" + d / "in.raw", "of=" + d / "out.E01", "status=md5"});
    const std::string all = plain(r.out + r.err);
    ASSERT_EQ(r.status, 0) << all;
    EXPECT_NE(all.find("input=1000001 bytes, image=1000448 bytes"), std::string::npos) << all;
    EXPECT_NE(all.find("cover the padded media"), std::string::npos) << all;
    EXPECT_NE(all.find("MD5: " + md5_of(d / "in.raw")), std::string::npos) << all;
    std::string padded = read_file(d / "in.raw");
    padded.resize(1000448, '\0');
    write_file(d / "padded.raw", padded);
    const std::string verify = sh("ewfverify -q '" + d / "out.E01" + "'");
    EXPECT_NE(verify.find("MD5 hash stored in file:\t\t" + md5_of(d / "padded.raw")),
              std::string::npos)
        << verify;
    EXPECT_NE(verify.find("ewfverify: SUCCESS"), std::string::npos) << verify;
}

// Images whose own structures are damaged read the same after a reopen: the run ends at the
// damage with status 3, says the image is damaged, and neither retries nor walks the sectors
// (a walk would fill them as bad sectors and end 0).
TEST(ImagesFromOutside, DamagedImagesEndAtOnce) {
    ScratchDir d;
    write_file(d / "src.raw", jt_test::mixed_bytes(4 << 20, 33));
    ASSERT_EQ(run_cmd(JTDD_PATH, {"if=" + d / "src.raw", "of=" + d / "whole.jtz", "bs=1M"}).status,
              0);
    // The VHD footer's current size (offset 48) doubled and its checksum (offset 64) resealed;
    // the first JTZ record's length words (before and after its data, 4-byte aligned) one
    // less, and a JTZ header's length INT64_MAX; a VDI map entry far past the end.
    sh("cd '" + d.path() + R"(' && set -e
qemu-img convert -f raw -O vpc -o subformat=fixed src.raw past_data.vhd
qemu-img convert -f raw -O vdi src.raw d.vdi
head -c $(($(stat -c %s d.vdi) / 2)) d.vdi > half.vdi
cp d.vdi entry_past_end.vdi
printf '\144' | dd of=entry_past_end.vdi bs=1 seek=524 conv=notrunc status=none
cp whole.jtz short_record.jtz
python3 - <<'PY'
import struct
b = bytearray(open("past_data.vhd", "rb").read())
f = len(b) - 512
struct.pack_into(">Q", b, f + 48, 8 << 20)
struct.pack_into(">I", b, f + 64, 0)
struct.pack_into(">I", b, f + 64, ~sum(b[f:f + 512]) & 0xffffffff)
open("past_data.vhd", "wb").write(b)
j = bytearray(open("short_record.jtz", "rb").read())
z = struct.unpack_from("<I", j, 64)[0]
struct.pack_into("<I", j, 64, z - 1)
struct.pack_into("<I", j, 64 + 4 + (z + 3) // 4 * 4, z - 1)
open("short_record.jtz", "wb").write(j)
h = bytearray(open("whole.jtz", "rb").read())
struct.pack_into("<q", h, 24, (1 << 63) - 1)
open("huge_len.jtz", "wb").write(h)
PY
)");
    const struct {
        const char *file;
        const char *says;
    } cases[] = {
        {"past_data.vhd",
         "VHD fixed disk of 8388608 bytes (the footer's current size) runs past its data"},
        {"half.vdi", "VDI block 1 (map entry 1): 1048064 of 1048576 bytes"},
        {"entry_past_end.vdi", "VDI block 3 (map entry 100): 0 of 1048576 bytes"},
        {"short_record.jtz", "block at offset 0 does not unpack"},
        // A header length no copy can reach (the read-ahead sizes its ring from it).
        {"huge_len.jtz",
         "the image is cut short: no record of offset 4194304 at file offset "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = run_cmd(JTDD_PATH, {"if=" + d / c.file, "of=" + d / "out.raw", "bs=1M"});
        const std::string err = plain(r.err);
        EXPECT_EQ(r.status, 3) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find("[" + d / c.file + "] is a damaged image: no retry"), std::string::npos)
            << err;
        EXPECT_EQ(err.find("retry="), std::string::npos) << err;
        EXPECT_EQ(err.find("bad_bytes"), std::string::npos) << err;
    }
}

// A JTZ image whose writer stopped (killed with kill -9 while a pipe still fed it, or its header
// never updated, or a record torn) and one cut short of its header's length: hashed, copied and
// counted, each is read as far as its records are whole, then the run says why it ends there
// and ends 3 at once (no retry of a local file, no "skip past the end", no digest); the copy
// holds exactly the whole records' bytes. The format keeps no checksum of its data: a digest
// taken when the image was made is what verifies it.
TEST(ImagesFromOutside, ADamagedJtzIsReadAsFarAsItIsWhole) {
    ScratchDir d;
    const std::string src = jt_test::mixed_bytes(4 << 20, 34);
    write_file(d / "src.raw", src);
    ASSERT_EQ(run_cmd(JTDD_PATH, {"if=" + d / "src.raw", "of=" + d / "whole.jtz", "bs=1M"}).status,
              0);
    // A copy from a pipe that stays open, killed once its image holds every byte sent.
    sh("cd '" + d.path() + R"SH(' && set -e
mkfifo feed
')SH" + std::string(JTDD_PATH) +
       R"SH(' if=feed of=killed.jtz bs=1M status=none 2>/dev/null &
pid=$!
exec 3>feed
cat src.raw >&3
i=0
while [ "$(stat -c %s killed.jtz 2>/dev/null || echo 0)" -lt "$(stat -c %s whole.jtz)" ] &&
      [ $i -lt 1200 ]; do
  sleep 0.05; i=$((i + 1)); done
kill -9 $pid
wait $pid 2>/dev/null || true
exec 3>&-
test -e killed.jtz_off
python3 - <<'PY'
import struct
w = bytearray(open("whole.jtz", "rb").read())
open("cut.jtz", "wb").write(w[:len(w) - 30])
stale = bytearray(w)
struct.pack_into("<q", stale, 24, 0)
open("stale.jtz", "wb").write(stale)
z0 = struct.unpack_from("<I", w, 64)[0]
rec = 8 + (z0 + 3) // 4 * 4
torn = bytearray(stale[:64 + rec + 100])
open("torn.jtz", "wb").write(torn)
PY
)SH");
    const struct {
        const char *file;
        size_t whole;  // bytes of the source its records hold
        const char *says;
    } cases[] = {
        {"killed.jtz", 4 << 20,
         "the image is unfinished: its writer stopped after 4194304 bytes (its header states 0)"},
        {"stale.jtz", 4 << 20,
         "the image is unfinished: its writer stopped after 4194304 bytes (its header states 0)"},
        {"torn.jtz", 1 << 20,
         "the image is unfinished: its writer stopped after 1048576 bytes (its header states 0, "
         "a torn record at file offset "},
        {"cut.jtz", 3 << 20,
         "the image is cut short: its records end at 3145728 of the 4194304 bytes its header "
         "states"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string in = "if=" + d / c.file;
        for (const std::vector<std::string> &args : {std::vector<std::string>{in, "hash_mode=md5"},
                                                     {in, "bcount_mode=u8", "bs=1M"},
                                                     {in, "of=" + d / "out.raw", "bs=1M"},
                                                     {in, "of=" + d / "out.raw", "bs=64k"}}) {
            SCOPED_TRACE(args[1] + " " + args.back());
            const auto r = run_cmd(JTDD_PATH, args);
            const std::string err = plain(r.err);
            EXPECT_EQ(r.status, 3) << err;
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
            EXPECT_NE(err.find("] is a damaged image: no retry"), std::string::npos) << err;
            EXPECT_EQ(err.find("retry="), std::string::npos) << err;
            EXPECT_EQ(err.find("bad_bytes"), std::string::npos) << err;
            EXPECT_EQ(r.out.find("MD5"), std::string::npos) << r.out;
            if (args[1].rfind("of=", 0) == 0) {
                EXPECT_TRUE(read_file(d / "out.raw") == src.substr(0, c.whole))
                    << "the copy is not the image's whole records";
            }
        }
    }
    // The whole image hashes as its source.
    const auto r = run_cmd(JTDD_PATH, {"if=" + d / "whole.jtz", "hash_mode=md5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MD5: " + md5_of(d / "src.raw")), std::string::npos) << r.out;
}

}  // namespace
