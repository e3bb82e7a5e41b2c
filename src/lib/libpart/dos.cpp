// The MBR reader with its extended-partition chain, the GPT reader, and the names of MBR
// partition types.
#include "libpart/dos.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <iterator>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/crc.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"

namespace {

struct dos_type {
    uint8_t code;
    const char *name;
};

// In code order; where a code has several rows, its first row names it.
constexpr dos_type kTypes[] = {
    {0x00, "unknown type or empty"},
    {0x01, "12-bit FAT"},
    {0x02, "XENIX root"},
    {0x03, "XENIX /usr"},
    {0x04, "16-bit FAT, partition <32M"},
    {0x05, "Extended partition or Extended volume"},
    {0x06, "16-bit FAT, partition >=32M"},
    {0x07, "HPFS, NTFS"},
    {0x07, "exFAT"},
    {0x08, "AIX boot partition"},
    {0x08, "OS/2 (v1.0-1.3 only)"},
    {0x09, "AIX data partition"},
    {0x09, "Coherent filesystem"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0A, "Coherent swap partition"},
    {0x0B, "32-bit FAT"},
    {0x0C, "32-bit FAT, EXT INT 13"},
    {0x0E, "16-bit FAT, EXT INT 13"},
    {0x0F, "Extended partition, Ext INT 13"},
    {0x10, "OPUS"},
    {0x11, "Hidden 12-bit FAT"},
    {0x12, "Compaq diagnostics partition"},
    {0x14, "Hidden 16-bit FAT, partition <32M"},
    {0x16, "Hidden 16-bit FAT, partition >=32M"},
    {0x17, "Hidden HPFS, NTFS"},
    {0x18, "AST SmartSleep partition"},
    {0x1B, "Hidden 32-bit FAT"},
    {0x1C, "Hidden 32-bit FAT, EXT INT 13"},
    {0x1E, "Hidden 16-bit FAT, EXT INT 13"},
    {0x24, "NEC DOS 3.x"},
    {0x27, "Windows RE hidden partition"},
    {0x35, "JFS on OS/2 or eCS"},
    {0x39, "Plan 9 partition"},
    {0x3C, "PartitionMagic recovery partition"},
    {0x3D, "Hidden NetWare"},
    {0x40, "Venix 80286"},
    {0x41, "Linux/MINIX (sharing disk with DRDOS)"},
    {0x41, "PPC PReP Boot"},
    {0x42, "Linux swap (sharing disk with DRDOS)"},
    {0x42, "SFS (Secure File System)"},
    {0x43, "Linux native (sharing disk with DRDOS)"},
    {0x45, "Boot-US boot manager"},
    {0x45, "EUMEL/Elan"},
    {0x46, "EUMEL/Elan"},
    {0x47, "EUMEL/Elan"},
    {0x48, "EUMEL/Elan"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x 2nd part"},
    {0x4F, "QNX4.x 3rd part"},
    {0x50, "OnTrack Disk Manager (older versions) RO"},
    {0x51, "OnTrack Disk Manager RW (DM6 Aux1)"},
    {0x51, "Novell"},
    {0x52, "CP/M"},
    {0x52, "Microport SysV/AT"},
    {0x53, "Disk Manager 6.0 Aux3"},
    {0x54, "Disk Manager 6.0 Dynamic Drive Overlay (DDO)"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow VFeature Partitioned Volume"},
    {0x57, "DrivePro"},
    {0x5C, "Priam EDisk"},
    {0x61, "SpeedStor"},
    {0x63, "Unix System V (SCO, ISC Unix, UnixWare, ...), Mach, GNU Hurd"},
    {0x64, "PC-ARMOUR protected partition"},
    {0x64, "Novell Netware 286, 2.xx"},
    {0x65, "Novell Netware 386, 3.xx or 4.xx"},
    {0x66, "Novell Netware SMS Partition"},
    {0x67, "Novell"},
    {0x68, "Novell"},
    {0x69, "Novell Netware 5+, Novell Netware NSS Partition"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x72, "V7/x86"},
    {0x74, "Scramdisk partition"},
    {0x75, "IBM PC/IX"},
    {0x7E, "F.I.X. (claimed) or Veritas VxVM public"},
    {0x7F, "Veritas VxVM private"},
    {0x80, "MINIX until 1.4a"},
    {0x81, "MINIX since 1.4b, early Linux"},
    {0x81, "Mitac disk manager"},
    {0x82, "Linux Swap partition"},
    {0x82, "Prime"},
    {0x82, "Solaris x86"},
    {0x83, "Linux (EXT2fs/xiafs)"},
    {0x84, "OS/2 hidden C: drive"},
    {0x84, "Hibernation partition"},
    {0x85, "Linux extended partition"},
    {0x86, "Old Linux RAID partition superblock"},
    {0x87, "NTFS volume set"},
    {0x8B, "Legacy Fault Tolerant FAT32 volume"},
    {0x8C, "Legacy Fault Tolerant FAT32 volume using BIOS extd INT 13h"},
    {0x8D, "Free FDISK 0.96+ hidden Primary DOS FAT12 partition"},
    {0x8E, "Linux LVM2 Container"},
    {0x90, "Free FDISK 0.96+ hidden Primary DOS FAT16 partition"},
    {0x91, "Free FDISK 0.96+ hidden DOS extended partition"},
    {0x92, "Free FDISK 0.96+ hidden Primary DOS large FAT16 partition"},
    {0x93, "Hidden Linux native partition"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba bad block table"},
    {0x95, "MIT EXOPC native partitions"},
    {0x96, "CHRP ISO-9660 filesystem"},
    {0x97, "Free FDISK 0.96+ hidden Primary DOS FAT32 partition"},
    {0x98, "Free FDISK 0.96+ hidden Primary DOS FAT32 partition (LBA)"},
    {0x9A, "Free FDISK 0.96+ hidden Primary DOS FAT16 partition (LBA)"},
    {0x9B, "Free FDISK 0.96+ hidden DOS extended partition (LBA)"},
    {0x9F, "BSD/OS"},
    {0xA0, "Laptop hibernation partition"},
    {0xA1, "Laptop hibernation partition"},
    {0xA1, "HP Volume Expansion (SpeedStor variant)"},
    {0xA3, "HP Volume Expansion (SpeedStor variant)"},
    {0xA4, "HP Volume Expansion (SpeedStor variant)"},
    {0xA5, "FreeBSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTStep"},
    {0xA8, "Mac OS-X"},
    {0xA9, "NetBSD"},
    {0xAB, "Mac OS-X Boot partition"},
    {0xAF, "MacOS X HFS"},
    {0xB1, "HP Volume Expansion (SpeedStor variant)"},
    {0xB3, "HP Volume Expansion (SpeedStor variant)"},
    {0xB4, "HP Volume Expansion (SpeedStor variant)"},
    {0xB6, "HP Volume Expansion (SpeedStor variant)"},
    {0xB7, "BSDI BSD/386 filesystem"},
    {0xB8, "BSDI BSD/386 swap partition"},
    {0xBB, "Boot Wizard hidden"},
    {0xBC, "Acronis backup partition"},
    {0xBE, "Solaris 8 boot partition"},
    {0xBF, "New Solaris x86 partition"},
    {0xC0, "CTOS"},
    {0xC0, "REAL/32 secure small partition"},
    {0xC1, "DRDOS/secured (FAT-12)"},
    {0xC2, "Hidden Linux"},
    {0xC3, "Hidden Linux swap"},
    {0xC4, "DRDOS/secured (FAT-16, < 32M)"},
    {0xC5, "DRDOS/secured (extended)"},
    {0xC6, "DRDOS/secured (FAT-16, >= 32M)"},
    {0xC7, "Syrinx boot"},
    {0xC8, "Reserved for DR-DOS 8.0+"},
    {0xC9, "Reserved for DR-DOS 8.0+"},
    {0xCA, "Reserved for DR-DOS 8.0+"},
    {0xCB, "DR-DOS 7.04+ secured FAT32 (CHS)"},
    {0xCC, "DR-DOS 7.04+ secured FAT32 (LBA)"},
    {0xCD, "CTOS Memdump"},
    {0xCE, "DR-DOS 7.04+ FAT16X (LBA)"},
    {0xCF, "DR-DOS 7.04+ secured EXT DOS (LBA)"},
    {0xD0, "REAL/32 secure big partition"},
    {0xD0, "Multiuser DOS secured partition"},
    {0xD1, "Old Multiuser DOS secured FAT12"},
    {0xD4, "Old Multiuser DOS secured FAT16 <32M"},
    {0xD5, "Old Multiuser DOS secured extended partition"},
    {0xD6, "Old Multiuser DOS secured FAT16 >=32M"},
    {0xD8, "CP/M-86"},
    {0xDA, "Non-FS Data"},
    {0xDB, "Digital Research CP/M, Concurrent CP/M, Concurrent DOS"},
    {0xDB, "CTOS (Convergent Technologies OS)"},
    {0xDD, "Hidden CTOS Memdump"},
    {0xDE, "Dell PowerEdge Server utilities (FAT fs)"},
    {0xDF, "DG/UX virtual disk manager partition"},
    {0xDF, "BootIt EMBRM"},
    {0xE1, "DOS access or SpeedStor 12-bit FAT extended partition"},
    {0xE3, "DOS R/O or SpeedStor"},
    {0xE4, "SpeedStor 16-bit FAT extended partition < 1024 cyl."},
    {0xE5, "Tandy MSDOS with logically sectored FAT"},
    {0xE6, "Storage Dimensions SpeedStor"},
    {0xE8, "LUKS"},
    {0xEB, "BeOS BFS"},
    {0xEC, "SkyOS SkyFS"},
    {0xEE, "Indication that this legacy MBR is followed by an EFI header"},
    {0xEF, "Partition that contains an EFI file system"},
    {0xF0, "Linux/PA-RISC boot loader"},
    {0xF1, "Storage Dimensions SpeedStor"},
    {0xF2, "DOS 3.3+ secondary partition"},
    {0xF4, "SpeedStor large partition"},
    {0xF4, "Prologue single-volume partition"},
    {0xF5, "Prologue multi-volume partition"},
    {0xF6, "Storage Dimensions SpeedStor"},
    {0xF9, "pCache"},
    {0xFA, "Bochs"},
    {0xFB, "VMware File System partition"},
    {0xFC, "VMware Swap partition"},
    {0xFD, "Linux raid partition with autodetect using persistent superblock"},
    {0xFE, "SpeedStor > 1024 cyl."},
    {0xFE, "LANstep"},
    {0xFE, "IBM PS/2 IML (Initial Microcode Load) partition"},
    {0xFE, "Windows NT Disk Administrator hidden partition"},
    {0xFE, "Linux Logical Volume Manager partition (old)"},
    {0xFF, "Xenix Bad Block Table"},
};
static_assert(std::size(kTypes) == 185);
static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes),
                             [](const dos_type &a, const dos_type &b) { return a.code < b.code; }));

constexpr size_t kSlotsAt = 446;  // four 16-byte slots
constexpr uint8_t kGptProtective = 0xEE;
// Each extended boot record holds the next link of the chain, so the depth is the number of
// logical partitions; a table can also branch or loop, so every record is read at most once
// and only so many are read in all.
constexpr int kMaxNesting = 128;
constexpr int kMaxRecords = 512;
// The GPT entry array is read whole; real tables hold 16 KiB.
constexpr uint64_t kGptMaxArray = 1 << 20;
constexpr int kGptMaxShift = 6;
constexpr uint32_t kGptHeadMin = 92;  // the fields up to the entry array's CRC
constexpr int32_t kFirstLogical = 5;  // logical partitions are numbered after the four slots

struct mbr_slot {
    uint8_t boot;
    uint8_t type;
    uint32_t first;  // relative to the record's base
    uint32_t count;
};

void read_slots(const uint8_t *sector, mbr_slot slots[4]) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t *p = sector + kSlotsAt + 16 * i;
        slots[i] = {p[0], p[4], load_le<uint32_t>(p + 8), load_le<uint32_t>(p + 12)};
    }
}

bool has_signature(const uint8_t *sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

bool is_extended(uint8_t type) {
    return type == 0x05 || type == 0x85 || type == 0x0F;
}

struct chain_walk {
    const libpart_src *src;
    libpart_list *list;
    uint8_t *sector;  // one device sector
    uint64_t seen[kMaxRecords];
    int seen_count;
    int32_t next_logical;  // the number of the next logical partition
};

// The slot i of the MBR itself, numbered i + 1 whatever the slots before hold: an extended one
// is refused (it holds the logical partitions), as is one without sectors.
int add_primary(chain_walk *w, int i, const mbr_slot &s) {
    if (is_extended(s.type))
        return libpart_refuse(w->src, w->list, LIBPART_MBR, i + 1,
                              "an extended partition: the logical partitions it holds are "
                              "numbered from 5");
    if (s.count == 0)
        return libpart_refuse(w->src, w->list, LIBPART_MBR, i + 1, "a slot of 0 sectors");
    return libpart_add(w->src, w->list, LIBPART_MBR, i + 1, s.first, s.count,
                       dos_type_name(s.type));
}

// Adds the partitions of the record at sector start, then follows its extended slots; base is
// the start of the outermost extended partition, to which links are relative (0 at the MBR).
int get_extended_parts(chain_walk *w, uint64_t start, uint64_t base, int depth) {
    PL_LOG(LOG2_DBG, "part", "start=%" PRIu64 " relative=%" PRIu64 " ==>", start, base);
    if (depth > kMaxNesting) {
        PL_LOG(LOG2_DBG, "part", "too much nesting exit");
        return 0;
    }
    if (std::find(w->seen, w->seen + w->seen_count, start) != w->seen + w->seen_count) {
        PL_LOG(LOG2_DBG, "part", "enter circular read exit");
        return 0;
    }
    if (w->seen_count == kMaxRecords) {
        PL_LOG(LOG2_DBG, "part", "more than %d extended records exit", kMaxRecords);
        return 0;
    }
    w->seen[w->seen_count++] = start;
    const uint32_t sec = w->list->sector_bytes;
    const int r = libpart_read(w->src, w->list, w->sector, sec, start * sec);
    if (r <= 0) return r;
    if (!has_signature(w->sector)) {
        PL_LOG(LOG2_DBG, "part", "sector=%" PRIu64 " sec_size=%u size=%" PRIu64 " invalid magaic",
               start, sec, w->list->size);
        return 0;
    }
    // The slots are kept: the shared sector buffer is reused by the nested calls.
    mbr_slot slots[4];
    read_slots(w->sector, slots);
    for (int i = 0; i < 4; ++i) {
        const mbr_slot &s = slots[i];
        if (s.type == 0) continue;
        int a = 0;
        if (depth == 0) {
            a = add_primary(w, i, s);
        } else if (!is_extended(s.type) && s.count != 0) {
            // Logical partitions take the numbers from 5 in the order the chain gives them;
            // an entry without sectors takes none, as the kernel numbers them.
            a = libpart_add(w->src, w->list, LIBPART_MBR, w->next_logical++, start + s.first,
                            s.count, dos_type_name(s.type));
        }
        if (a != 0) return a < 0 ? a : 0;
    }
    for (const mbr_slot &s : slots) {
        if (!is_extended(s.type)) continue;
        const uint64_t next = base + s.first;
        const int ret = get_extended_parts(w, next, base == 0 ? next : base, depth + 1);
        if (ret != 0) return ret;
    }
    return 0;
}

// A GPT header that passed its checks, with its entry array.
struct gpt_table {
    uint32_t count;
    uint32_t entry_size;
    c_ptr<uint8_t, os_free> array;
};

// Reads the GPT header at logical block lba (of sector_bytes << shift bytes) and its entry
// array and checks them as the kernel and sgdisk do: the signature, the header's size and
// CRC, its own LBA, the entries' geometry inside the disk and the array's CRC. 1 with t
// filled; 0 when a check fails (why, of why_size bytes, says which); -2 when the device fails.
int gpt_load(const libpart_src *src, libpart_list *list, int shift, uint64_t lba, gpt_table *t,
             char *why, size_t why_size) {
    const uint64_t lsec = uint64_t{list->sector_bytes} << shift;
    const uint64_t blocks = list->size / lsec;
    if (lba >= blocks) {
        str_safecopy_trunc(why, why_size, "outside the disk");
        return 0;
    }
    uint8_t hdr[512];
    const int r = libpart_read(src, list, hdr, sizeof(hdr), lba * lsec);
    if (r < 0) return r;
    if (r == 0 || std::memcmp(hdr, "EFI PART", 8) != 0) {
        str_safecopy_trunc(why, why_size, "no header");
        return 0;
    }
    const uint32_t head_size = load_le<uint32_t>(hdr + 12);
    if (head_size < kGptHeadMin || head_size > sizeof(hdr) || head_size > lsec) {
        str_sprintf_s(why, why_size, "header size %u invalid", head_size);
        return 0;
    }
    // The header's CRC is taken with its own field zero.
    const uint32_t head_crc = load_le<uint32_t>(hdr + 16);
    store_le<uint32_t>(hdr + 16, 0);
    const uint32_t crc = hash_crc32(hdr, head_size, 0);
    if (crc != head_crc) {
        str_sprintf_s(why, why_size, "header CRC 0x%08x, computed 0x%08x", head_crc, crc);
        return 0;
    }
    const uint64_t own = load_le<uint64_t>(hdr + 24);
    if (own != lba) {
        str_sprintf_s(why, why_size, "the header says it lies at LBA %" PRIu64, own);
        return 0;
    }
    const uint64_t entries_lba = load_le<uint64_t>(hdr + 72);
    const uint32_t count = load_le<uint32_t>(hdr + 80);
    const uint32_t entry_size = load_le<uint32_t>(hdr + 84);
    const uint64_t bytes = uint64_t{count} * entry_size;
    // An entry holds the name up to byte 128; the array must lie inside the disk.
    if (entry_size < 128 || entry_size % 8 != 0 || entry_size > lsec || bytes > kGptMaxArray ||
        entries_lba >= blocks || bytes > list->size - entries_lba * lsec) {
        PL_LOG(LOG2_WARN, "part", "GPT entries=%u entry_size=%u lba=%" PRIu64 " invalid", count,
               entry_size, entries_lba);
        str_sprintf_s(why, why_size, "entries=%u entry_size=%u at LBA %" PRIu64 " invalid", count,
                      entry_size, entries_lba);
        return 0;
    }
    t->count = count;
    t->entry_size = entry_size;
    t->array.reset(static_cast<uint8_t *>(os_malloc(std::max<uint64_t>(bytes, 1))));
    if (!t->array) {
        ERRP_SET(src->err, VERR_NO_MEMORY, nullptr);
        return -2;
    }
    if (bytes == 0) return 1;
    const int ra = libpart_read(src, list, t->array.get(), bytes, entries_lba * lsec);
    if (ra <= 0) return ra;
    const uint32_t array_crc = load_le<uint32_t>(hdr + 88);
    const uint32_t got = hash_crc32(t->array.get(), bytes, 0);
    if (got != array_crc) {
        str_sprintf_s(why, why_size, "entry array CRC 0x%08x, computed 0x%08x", array_crc, got);
        return 0;
    }
    return 1;
}

// Finds a GPT whose header and entry array pass their checks: the main one at LBA 1, else the
// backup at the disk's last LBA, as the kernel and sgdisk fall back to it. The logical sector
// may be larger than the device's: the main header's place tells by how much, else each
// shift is tried for the backup. 1 with t and *shift set; -2 when the device fails; -3 when
// neither copy holds (the reason in *src->err).
int gpt_find(const libpart_src *src, libpart_list *list, gpt_table *t, int *shift) {
    int main_shift = -1;
    for (int j = 0; j <= kGptMaxShift && main_shift < 0; ++j) {
        char sig[8];
        const int r = libpart_read(src, list, sig, sizeof(sig), uint64_t{list->sector_bytes} << j);
        if (r < 0) return r;
        if (r == 0) break;
        if (std::memcmp(sig, "EFI PART", 8) == 0) main_shift = j;
    }
    char main_why[128] = "no header";
    if (main_shift >= 0) {
        const int r = gpt_load(src, list, main_shift, 1, t, main_why, sizeof(main_why));
        if (r != 0) {
            *shift = main_shift;
            return r;
        }
    }
    char backup_why[128] = "no header";
    uint64_t backup_lba = 0;
    const int from = main_shift >= 0 ? main_shift : 0;
    const int to = main_shift >= 0 ? main_shift : kGptMaxShift;
    for (int j = from; j <= to; ++j) {
        const uint64_t blocks = list->size / (uint64_t{list->sector_bytes} << j);
        if (blocks < 3) break;
        char why[128];
        const int r = gpt_load(src, list, j, blocks - 1, t, why, sizeof(why));
        if (r < 0) return r;
        // The backup's reason is the one of the shift the main header showed, else the first.
        if (j == from) {
            backup_lba = blocks - 1;
            str_safecopy_trunc(backup_why, sizeof(backup_why), why);
        }
        if (r == 1) {
            PL_LOG(LOG2_WARN, "part",
                   "main GPT at LBA 1: %s: the backup at LBA %" PRIu64 " is used", main_why,
                   blocks - 1);
            list->from_backup = 1;
            *shift = j;
            return 1;
        }
    }
    PL_LOG(LOG2_ERR, "part", "GPT damaged: main at LBA 1: %s; backup at LBA %" PRIu64 ": %s",
           main_why, backup_lba, backup_why);
    ERRP_SET(src->err, VERR_INVALID_FILE_HEAD,
             "the disk's GPT is damaged: main header at LBA 1: %s; backup header at LBA %" PRIu64
             ": %s",
             main_why, backup_lba, backup_why);
    return -3;
}

int gpt_get_parts(const libpart_src *src, libpart_list *list) {
    gpt_table t{};
    int shift = 0;
    const int found = gpt_find(src, list, &t, &shift);
    if (found < 0) return found;
    // A table without a partition is still a table: the disk is no volume of its own.
    list->kind = LIBPART_GPT;
    const uint64_t limit = UINT64_MAX >> shift;
    for (uint32_t i = 0; i < t.count; ++i) {
        const uint8_t *e = t.array.get() + uint64_t{i} * t.entry_size;
        static constexpr uint8_t kUnused[16] = {};
        if (std::memcmp(e, kUnused, sizeof(kUnused)) == 0) continue;
        // Numbered by their index in the array, used or not, as the kernel and sgdisk do.
        const auto number = static_cast<int32_t>(i + 1);
        const uint64_t first = load_le<uint64_t>(e + 32);
        const uint64_t last = load_le<uint64_t>(e + 40);
        int a = 0;
        if (last < first || first > limit || last - first >= limit) {
            char why[128];
            str_sprintf_s(why, sizeof(why), "first LBA %" PRIu64 ", last LBA %" PRIu64 " invalid",
                          first, last);
            a = libpart_refuse(src, list, LIBPART_GPT, number, why);
        } else {
            uint16_t name16[37];
            for (int k = 0; k < 36; ++k) name16[k] = load_le<uint16_t>(e + 56 + 2 * k);
            name16[36] = 0;
            char name[256];
            str_utf16_to_utf8_buf(name16, name, sizeof(name));
            a = libpart_add(src, list, LIBPART_GPT, number, first << shift,
                            (last - first + 1) << shift, name);
        }
        if (a < 0) return a;
        if (a > 0) break;
    }
    return 0;
}

}  // namespace

const char *dos_type_name(uint8_t type) {
    const dos_type *row =
        std::lower_bound(std::begin(kTypes), std::end(kTypes), type,
                         [](const dos_type &t, uint8_t code) { return t.code < code; });
    return row != std::end(kTypes) && row->code == type ? row->name : kTypes[0].name;
}

int dos_get_parts(const libpart_src *src, libpart_list *list) {
    const c_ptr<uint8_t, os_free> sector(static_cast<uint8_t *>(os_malloc(list->sector_bytes)));
    const c_ptr<chain_walk, os_free> walk(static_cast<chain_walk *>(os_malloc(sizeof(chain_walk))));
    if (!sector || !walk) {
        ERRP_SET(src->err, VERR_NO_MEMORY, nullptr);
        return -2;
    }
    const int r = libpart_read(src, list, sector.get(), list->sector_bytes, 0);
    if (r <= 0) return r;
    if (!has_signature(sector.get())) {
        PL_LOG(LOG2_DBG, "part", "invalid magaic");
        return 0;
    }
    mbr_slot slots[4];
    read_slots(sector.get(), slots);
    for (const mbr_slot &s : slots)
        if (s.type == kGptProtective) return gpt_get_parts(src, list);
    for (int i = 0; i < 3; ++i)
        if (slots[i].boot & 0x7F) return 0;
    if (std::none_of(std::begin(slots), std::end(slots),
                     [](const mbr_slot &s) { return s.first != 0; }))
        return 0;
    *walk = {src, list, sector.get(), {}, 0, kFirstLogical};
    return get_extended_parts(walk.get(), 0, 0, 0);
}
