// Images as they reach an examiner, made once by the peers for the tests of the libyal image
// driver and of its readers: the table of what each reads as or is refused with, and the
// hand edits that make them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libblock/smif_test_util.h"
#include "libpal/basic/byte_order.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/hash/crc.h"
#include "support/file_fixture.h"
#include "support/test_data.h"

namespace smif_test {

using jt_test::read_file;
using jt_test::write_file;

// Flips one bit of the byte at offset of a file.
inline void flip_byte(const std::string &file, size_t offset) {
    std::string b = read_file(file);
    ASSERT_LT(offset, b.size()) << file;
    b[offset] = static_cast<char>(b[offset] ^ 0x10);
    write_file(file, b);
}

// Replaces the first `from` in a file with `to`.
inline void replace_once(const std::string &file, const std::string &from, const std::string &to) {
    std::string b = read_file(file);
    const size_t at = b.find(from);
    ASSERT_NE(at, std::string::npos) << file;
    write_file(file, b.replace(at, from.size(), to));
}

// A VHD footer's or dynamic header's checksum: the one's complement of the byte sum, its own
// four bytes at at counted as zero.
inline void vhd_reseal(std::string &b, size_t start, size_t len, size_t at) {
    store_be<uint32_t>(b.data() + start + at, 0);
    uint32_t sum = 0;
    for (size_t i = start; i < start + len; ++i) sum += static_cast<uint8_t>(b[i]);
    store_be<uint32_t>(b.data() + start + at, ~sum);
}

// Copies of c4.qcow2 (4 KiB clusters as qemu-img lays them out: refcount table, refcount
// block, L1 table, L2 table) with one table entry that qemu-img check calls corrupt.
inline void damage_qcow2_tables(const ScratchDir &d) {
    const std::string img = read_file(d / "c4.qcow2");
    // The layout the messages of the table name.
    ASSERT_EQ(load_be<uint64_t>(img.data() + 48), 4096u) << "refcount table";
    ASSERT_EQ(load_be<uint64_t>(img.data() + 4096), 8192u) << "refcount block";
    ASSERT_EQ(load_be<uint64_t>(img.data() + 40), 12288u) << "L1 table";
    ASSERT_EQ(load_be<uint64_t>(img.data() + 12288), 0x8000000000004000u) << "L2 table";
    struct Patch {
        const char *file;
        size_t at;
        uint64_t value;
    };
    constexpr uint64_t kCopied = uint64_t{1} << 63;
    constexpr Patch kPatches[] = {
        {"l1_off_grid", 40, 12296},
        {"l1_entry_off_grid", 12288, kCopied | 16896},
        {"l1_entry_past_end", 12288, kCopied | (1 << 28)},
        {"l1_entry_in_refcounts", 12288, kCopied | 4096},
        {"l2_off_grid", 16384 + 8, kCopied | 512},
        {"l2_in_l1", 16384 + 8, kCopied | 12288},
        {"l2_in_refcount_table", 16384 + 8, kCopied | 4096},
        {"l2_in_refcount_block", 16384 + 8, kCopied | 8192},
        {"l2_in_itself", 16384 + 8, kCopied | 16384},
        {"l2_past_end", 16384 + 8, kCopied | (1 << 28)},
        // Compressed, one sector, at byte 256.
        {"packed_in_header", 16384 + 8, (uint64_t{1} << 62) | 256},
    };
    for (const Patch &p : kPatches) {
        std::string b = img;
        store_be<uint64_t>(b.data() + p.at, p.value);
        write_file(d / (std::string(p.file) + ".qcow2"), b);
    }
}

// A descriptor of the extents in lines, as qemu-img writes one.
inline std::string flat_descriptor(const std::string &lines) {
    return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
           "createType=\"monolithicFlat\"\n\n# Extent description\n" +
           lines +
           "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n"
           "ddb.geometry.cylinders = \"2\"\nddb.geometry.heads = \"16\"\n"
           "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"ide\"\n";
}

// An image of the hostile table and what becomes of it.
struct HostileCase {
    const char *file;
    int32_t code;  // 0: reads as qemu-img reads it
    const char *message;
    // Opens, and its reads fail from the damaged entry on with code and message; those before
    // it read the source.
    bool at_read = false;
    // qemu-img check is asked too: the image is corrupt to it (or unopenable) unless it reads,
    // which it also checks for at_read.
    bool peer_checks = false;
};

// Images as they reach an examiner: renamed, cut short, with one byte of a checksummed field
// changed, or holding what is not read here. The peers make them in one script per step; each
// then reads as qemu-img reads it (never another file's bytes, never memory), or is refused
// with a code and a message that names the cause. The sanitizer build runs the table too.
class SmifHostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const ScratchDir &d = *dir_;
        write_file(d / "src.raw", jt_test::mixed_bytes(1 << 20, 11));
        sh("cd " + quote(d.path()) + R"( && set -e
qemu-img convert -f raw -O vmdk src.raw disk.vmdk
cp disk.vmdk renamed.vmdk
qemu-io -c 'write -P 0x77 0 64k' renamed.vmdk >/dev/null
mkdir alone stream flat gone
cp renamed.vmdk alone/evidence.vmdk
qemu-img convert -f raw -O vmdk -o subformat=streamOptimized src.raw stream/s.vmdk
mv stream/s.vmdk stream/renamed.vmdk
qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat src.raw flat/desc.vmdk
cp flat/desc.vmdk gone/desc.vmdk
qemu-img create -q -f vmdk -b disk.vmdk -F vmdk child.vmdk
cp child.vmdk esc_child.vmdk
cp flat/desc.vmdk esc_desc.vmdk
qemu-img convert -f raw -O qcow2 -o cluster_size=4096 src.raw c4.qcow2
s=$(stat -c %s c4.qcow2)
head -c $((s / 4)) c4.qcow2 > cut_quarter.qcow2
head -c $((s / 2)) c4.qcow2 > cut_half.qcow2
head -c $((s - 100)) c4.qcow2 > cut_tail.qcow2
head -c 100 c4.qcow2 > cut_header.qcow2
cp c4.qcow2 l1.qcow2
for f in l1_off_grid l1_entry_off_grid l1_entry_past_end l1_entry_in_refcounts l2_off_grid \
  l2_in_l1 l2_in_refcount_table l2_in_refcount_block l2_in_itself l2_past_end \
  packed_in_header; do cp c4.qcow2 $f.qcow2; done
qemu-img create -q -f vmdk -o zeroed_grain=on zeroed.vmdk 4M
qemu-io -f vmdk -c 'write -P 0xab 0 4M' -c 'write -z 0 1M' zeroed.vmdk >/dev/null
qemu-img create -q -f vmdk -o zeroed_grain=on zeroed_only.vmdk 4M
qemu-io -f vmdk -c 'write -z 0 1M' zeroed_only.vmdk >/dev/null
mkdir flat_off sub sub/x
cp src.raw sub/in.raw
cat src.raw src.raw > flat_off/two.bin
head -c 1000000 src.raw > flat_off/short.bin
split -a 3 --numeric-suffixes=1 -b 100000 src.raw gap.
rm gap.003
split -d -a 3 -b 300000 src.raw gap0.
rm gap0.001
split -a 3 --numeric-suffixes=1 -b 300000 src.raw short.
truncate -s 200000 short.002
qemu-img create -q -f qcow2 zeroed.qcow2 4M
qemu-io -f qcow2 -c 'write -P 0xab 0 4M' -c 'write -z 0 1M' -c 'discard 1M 1M' \
  -c 'write -z -u 2M 512k' zeroed.qcow2 >/dev/null
qemu-img create -q -f qcow2 -o compat=0.10 zeroed_v2.qcow2 4M
qemu-io -f qcow2 -c 'write -P 0xab 0 4M' -c 'write -z 0 1M' -c 'discard 1M 1M' \
  zeroed_v2.qcow2 >/dev/null
qemu-img create -q -f qcow2 -b c4.qcow2 -F qcow2 backed.qcow2
qemu-img convert -f raw -O qcow2 -o compression_type=zstd -c src.raw zstd.qcow2
qemu-img convert -f raw -O vpc src.raw dyn.vhd
for f in footer0 footer_end dynhdr diff bitmap bat_past_end; do cp dyn.vhd $f.vhd; done
qemu-img convert -f raw -O vpc -o subformat=fixed src.raw fixed_end.vhd
qemu-img convert -f raw -O vhdx src.raw d.vhdx
for f in head1 head1_sig heads regions log log_entry; do cp d.vhdx $f.vhdx; done
)");
        {
            Image e01(d / "whole.E01", kWrite);
            e01.write_all(read_file(d / "src.raw"), 1 << 20);
            ASSERT_EQ(e01.ioctl(BLOCK_FINISH), 0);
        }
        const std::string whole = read_file(d / "whole.E01");
        for (const size_t n : {63, 64, 511, 512, 100000})
            write_file(d / ("cut" + std::to_string(n) + ".E01"), whole.substr(0, n));
        // Flat extents placed by sector offsets (with an extent of zeros, which qemu-img
        // leaves out); one whose file is short of what its line reads; extents named outside
        // the descriptor's folder.
        const std::string lines =
            "RW 1024 FLAT \"two.bin\" 2048\n"
            "RW 1024 FLAT \"two.bin\" 1\n"
            "RW 2048 FLAT \"two.bin\" 0\n";
        write_file(d / "flat_off/offsets.vmdk", flat_descriptor(lines));
        write_file(d / "flat_off/zero.vmdk", flat_descriptor("RW 512 ZERO\n" + lines));
        write_file(d / "flat_off/short.vmdk", flat_descriptor("RW 2048 FLAT \"short.bin\" 2048\n"));
        write_file(d / "sub/up.vmdk", flat_descriptor("RW 2048 FLAT \"../src.raw\" 0\n"));
        write_file(d / "sub/abs.vmdk",
                   flat_descriptor("RW 2048 FLAT \"" + d / "src.raw" + "\" 0\n"));
        write_file(d / "sub/inside.vmdk", flat_descriptor("RW 2048 FLAT \"x/../in.raw\" 0\n"));
        write_file(d / "sub/back.vmdk", flat_descriptor("RW 2048 FLAT \"../sub/in.raw\" 0\n"));
        // Names that would reach the console as terminal sequences.
        replace_once(d / "esc_child.vmdk", "\"disk.vmdk\"", "\"\x1b[31mvmdk\"");
        replace_once(d / "esc_desc.vmdk", "\"desc-flat.vmdk\"", "\"\x1b[31mflat.vmdk\"");
        // One byte of a checksummed field changed, or a field made hostile and resealed.
        std::string l1 = read_file(d / "l1.qcow2");
        store_be<uint32_t>(l1.data() + 36, 0x10000000);  // a 2 GiB L1 table
        write_file(d / "l1.qcow2", l1);
        damage_qcow2_tables(d);
        // A VHDX whose block table places its first block far past the end, and one cut
        // inside that block (qemu-img lays out the table at 2 MiB, the block at 8 MiB).
        std::string vhdx = read_file(d / "d.vhdx");
        ASSERT_EQ(load_le<uint64_t>(vhdx.data() + (2 << 20)), uint64_t{8 << 20} | 6) << "block 0";
        write_file(d / "cut.vhdx", vhdx.substr(0, (8 << 20) + (512 << 10)));
        store_le<uint64_t>(vhdx.data() + (2 << 20), (uint64_t{1} << 40) | 6);
        write_file(d / "bat_far.vhdx", vhdx);
        flip_byte(d / "footer0.vhd", 48 + 7);  // the size in the copy at 0
        const size_t vhd_end = read_file(d / "footer_end.vhd").size() - 512;
        flip_byte(d / "footer_end.vhd", vhd_end + 48 + 7);
        flip_byte(d / "dynhdr.vhd", 512 + 32 + 1);  // the block size
        const size_t fixed_end = read_file(d / "fixed_end.vhd").size() - 512;
        flip_byte(d / "fixed_end.vhd", fixed_end + 60 + 3);  // the disk type
        // A differencing VHD whose parent is named and whose checksums hold.
        std::string diff = read_file(d / "diff.vhd");
        for (const size_t at : {size_t{0}, diff.size() - 512}) {
            store_be<uint32_t>(diff.data() + at + 60, 4);
            vhd_reseal(diff, at, 512, 64);
        }
        const char16_t parent[] = u"base.vhd";
        for (size_t i = 0; parent[i]; ++i)
            store_be<uint16_t>(diff.data() + 512 + 64 + 2 * i, parent[i]);
        vhd_reseal(diff, 512, 1024, 36);
        write_file(d / "diff.vhd", diff);
        flip_byte(d / "head1.vhdx", (64 << 10) + 8);
        flip_byte(d / "heads.vhdx", (64 << 10) + 8);
        flip_byte(d / "heads.vhdx", (128 << 10) + 8);
        flip_byte(d / "regions.vhdx", (192 << 10) + 32);
        flip_byte(d / "regions.vhdx", (256 << 10) + 32);
        // The first header's signature overwritten: the second one holds.
        std::string sig = read_file(d / "head1_sig.vhdx");
        sig.replace(64 << 10, 4, "XXXX");
        write_file(d / "head1_sig.vhdx", sig);
        // Both headers name a log, resealed, and no entry of the log carries its GUID.
        std::string log = read_file(d / "log.vhdx");
        for (const size_t at : {size_t{64} << 10, size_t{128} << 10}) {
            log[at + 48] = 1;
            store_le<uint32_t>(log.data() + at + 4, 0);
            store_le<uint32_t>(log.data() + at + 4, hash_crc32c(log.data() + at, 4096, 0));
        }
        write_file(d / "log.vhdx", log);
        // The same with an entry of that GUID at the log's start (1 MiB), whole and sealed: a
        // writer stopped before replaying it. Its head: "loge", checksum, length, tail,
        // sequence number, descriptors, reserved, GUID, flushed and last file offsets.
        std::string entry(4096, '\0');
        entry.replace(0, 4, "loge");
        store_le<uint32_t>(entry.data() + 8, 4096);
        store_le<uint64_t>(entry.data() + 16, 1);
        entry[32] = 1;
        store_le<uint64_t>(entry.data() + 48, log.size());
        store_le<uint64_t>(entry.data() + 56, log.size());
        store_le<uint32_t>(entry.data() + 4, hash_crc32c(entry.data(), entry.size(), 0));
        log.replace(1 << 20, entry.size(), entry);
        write_file(d / "log_entry.vhdx", log);
        // qemu-img's reading of each image that reads.
        std::string convert =
            "cd " + quote(d.path()) + " && set -e\nqemu-img convert -O raw dyn.vhd dyn.vhd.raw";
        for (const Case &c : kCases)
            if (c.code == 0)
                convert +=
                    std::string("\nqemu-img convert -O raw ") + c.file + " " + c.file + ".raw";
        sh(convert);
        // qemu-img check calls each table damage here corrupt (status 2), or cannot open the
        // image (status 1).
        std::string check = "cd " + quote(d.path()) + " && for f in";
        for (const Case &c : kCases)
            if (c.at_read || c.peer_checks) check += std::string(" ") + c.file;
        sh(check + "; do qemu-img check $f >/dev/null 2>&1; echo \"$f $?\"; done > check.txt");
    }
    static void TearDownTestSuite() { delete dir_; }

    using Case = HostileCase;
    static constexpr Case kCases[] = {
        // A monolithic VMDK is its own extent under any name: never the file it was copied
        // from, whether that is beside it or gone.
        {"renamed.vmdk", 0, ""},
        {"alone/evidence.vmdk", 0, ""},
        {"stream/renamed.vmdk", 0, ""},
        // A descriptor names its extents relative to its own directory.
        {"flat/desc.vmdk", 0, ""},
        {"gone/desc.vmdk", VERR_FILE_NOT_FOUND, "gone/desc-flat.vmdk (named by"},
        {"child.vmdk", VERR_NOT_SUPPORTED, "parent image (disk.vmdk), which is not read"},
        // A name the image holds is shown with its control bytes escaped.
        {"esc_child.vmdk", VERR_NOT_SUPPORTED, "parent image (\\x1b[31mvmdk), which is not read"},
        {"esc_desc.vmdk", VERR_FILE_NOT_FOUND, "\\x1b[31mflat.vmdk (named by"},
        // VMDK grains zeroed by a grain table entry of 1; flat extents at their line's
        // sector offset; a flat extent shorter than its line.
        {"zeroed.vmdk", 0, ""},
        {"zeroed_only.vmdk", 0, ""},
        {"flat_off/offsets.vmdk", 0, ""},
        {"flat_off/short.vmdk", VERR_INVALID_FILE_BODY,
         "VMDK extent short.bin (named by *flat_off/short.vmdk): 1000000 bytes, short of the "
         "1048576 bytes its line reads from offset 1048576 (to 2097152)"},
        {"sub/up.vmdk", 0, ""},
        {"sub/abs.vmdk", 0, ""},
        // Zeroed (version 3: the zero flag, with and without the cluster kept) and discarded
        // clusters read as zeros, as qemu-img reads them.
        {"zeroed.qcow2", 0, ""},
        {"zeroed_v2.qcow2", 0, ""},
        // A qcow2 cut short reads up to the first cluster that is gone; one that the end of
        // the file cuts reads on in zeros, as qemu-img reads it (its check passes it).
        {"cut_quarter.qcow2", VERR_INVALID_FILE_BODY, "past the end of the file", true},
        {"cut_half.qcow2", VERR_INVALID_FILE_BODY, "past the end of the file", true},
        {"cut_tail.qcow2", 0, "", false, true},
        {"cut_header.qcow2", VERR_INVALID_FILE_HEAD, "qcow image header cut short: 100 of 104"},
        // Tables that qemu-img check calls corrupt: the entry is named.
        {"l1_off_grid.qcow2", VERR_INVALID_FILE_HEAD,
         "L1 table offset 12296 not aligned to the 4096-byte clusters", false, true},
        {"l1_entry_off_grid.qcow2", VERR_INVALID_FILE_BODY,
         "L1 entry 0 (medium offset 0): L2 table at offset 16896 not aligned", true},
        {"l1_entry_past_end.qcow2", VERR_INVALID_FILE_BODY,
         "L1 entry 0 (medium offset 0): L2 table at offset 268435456 past the end of the file",
         true},
        {"l1_entry_in_refcounts.qcow2", VERR_INVALID_FILE_BODY,
         "L1 entry 0 (medium offset 0): L2 table at offset 4096 inside the refcount table", true},
        {"l2_off_grid.qcow2", VERR_INVALID_FILE_BODY,
         "L2 entry 1 of the table at offset 16384 (medium offset 4096): cluster at offset 512 "
         "not aligned to the 4096-byte clusters",
         true},
        {"l2_in_l1.qcow2", VERR_INVALID_FILE_BODY,
         "L2 entry 1 of the table at offset 16384 (medium offset 4096): cluster at offset 12288 "
         "inside the L1 table",
         true},
        {"l2_in_refcount_table.qcow2", VERR_INVALID_FILE_BODY,
         "(medium offset 4096): cluster at offset 4096 inside the refcount table", true},
        {"l2_in_refcount_block.qcow2", VERR_INVALID_FILE_BODY,
         "(medium offset 4096): cluster at offset 8192 inside a refcount block", true},
        {"l2_in_itself.qcow2", VERR_INVALID_FILE_BODY,
         "(medium offset 4096): cluster at offset 16384 inside an L2 table", true},
        {"l2_past_end.qcow2", VERR_INVALID_FILE_BODY,
         "(medium offset 4096): cluster at offset 268435456 past the end of the file", true},
        {"packed_in_header.qcow2", VERR_INVALID_FILE_BODY,
         "(medium offset 4096): compressed cluster at offset 256 inside the header", true},
        {"l1.qcow2", VERR_INVALID_FILE_HEAD, "L1 table of 2147483648 bytes"},
        {"backed.qcow2", VERR_NOT_SUPPORTED, "backing file (c4.qcow2), which is not read"},
        {"zstd.qcow2", VERR_NOT_SUPPORTED, "compression type other than zlib (zstd)"},
        // libsmraw's set ends at its first missing segment, the rest of the set unread.
        {"gap.001", VERR_FILE_NOT_FOUND,
         "gap.003 missing: the set goes on with gap.004, which is not read"},
        {"gap0.000", VERR_FILE_NOT_FOUND, "gap0.001 missing: the set goes on with gap0.002"},
        // A segment cut short would move every byte after it.
        {"short.001", VERR_INVALID_FILE_BODY,
         "split raw segment *short.002 holds 200000 bytes, the first one (*short.001) 300000: a "
         "segment cut short or grown, the set is not read"},
        // libewf opens these as empty media.
        {"cut63.E01", VERR_INVALID_FILE_BODY, "EWF segment files corrupted"},
        {"cut64.E01", VERR_INVALID_FILE_BODY, "EWF segment files corrupted"},
        {"cut511.E01", VERR_INVALID_FILE_BODY, "EWF segment files corrupted"},
        {"cut512.E01", VERR_INVALID_FILE_BODY, "EWF segment files corrupted"},
        {"cut100000.E01", VERR_INVALID_FILE_BODY, "EWF segment files corrupted"},
        {"footer0.vhd", VERR_INVALID_FILE_HEAD, "VHD footer copy at offset 0: checksum mismatch"},
        {"footer_end.vhd", VERR_INVALID_FILE_HEAD, "VHD footer at offset"},
        {"fixed_end.vhd", VERR_INVALID_FILE_HEAD, "VHD footer at offset"},
        {"dynhdr.vhd", VERR_INVALID_FILE_HEAD, "VHD dynamic header at offset 512: checksum"},
        {"diff.vhd", VERR_NOT_SUPPORTED, "parent image (base.vhd), which is not read"},
        // One valid copy of each VHDX header and region table is enough, whatever the other
        // copy holds.
        {"head1.vhdx", 0, ""},
        {"head1_sig.vhdx", 0, ""},
        {"heads.vhdx", VERR_INVALID_FILE_HEAD, "no valid VHDX header"},
        {"regions.vhdx", VERR_INVALID_FILE_HEAD, "no valid VHDX region table"},
        // A log GUID that no entry carries leaves nothing to replay; an entry that carries it
        // waits for a replay, which no reader here makes (qemu-img opens it only to repair).
        {"log.vhdx", 0, ""},
        {"log_entry.vhdx", VERR_NOT_SUPPORTED,
         "VHDX image with a log entry to replay (it was not closed cleanly): not supported", false,
         true},
        // Blocks the block table places past the end of the file, as qemu-img refuses them.
        {"bat_far.vhdx", VERR_INVALID_FILE_BODY,
         "VHDX block table entry 0 (medium offset 0): block at offset 1099511627776 past the end "
         "of the file (16777216 bytes)",
         false, true},
        {"cut.vhdx", VERR_INVALID_FILE_BODY,
         "VHDX block table entry 0 (medium offset 0): block at offset 8388608 past the end of "
         "the file (8912896 bytes)",
         false, true},
    };
    inline static ScratchDir *dir_ = nullptr;
};

}  // namespace smif_test
