// Partition-table fixtures: table readers run over a device opened through a driver's slots
// and read through the block layer's table source (with the driver reads they made), disk images
// built in memory, and the partitions that parted reports for an image. Header only: only the
// partition tests link the readers.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "libblock/bd_file.h"
#include "libblock/bd_mem.h"
#include "libblock/block_part.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/basic/byte_order.h"
#include "libpart/libpart.h"
#include "support/slot_dev.h"
#include "support/run_cmd.h"

namespace jt_test {

using part_reader = int (*)(const libpart_src *, libpart_list *);

struct PartEntry {
    uint64_t start;
    uint64_t count;
    std::string desc;
    bool operator==(const PartEntry &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const PartEntry &e) {
    return os << "{" << e.start << "+" << e.count << " \"" << e.desc << "\"}";
}

struct ReadResult {
    int ret;
    std::vector<PartEntry> entries;  // the partitions that can be opened
    uint8_t kind;
    int64_t reads;                 // driver reads the reader made
    std::vector<int32_t> numbers;  // the table's number of each of entries
    std::vector<int32_t> refused;  // the numbers of the entries that are no partition
    uint8_t from_backup;
};

// The result of a reader's list.
inline ReadResult result_of(int ret, const libpart_list &list, int64_t reads) {
    ReadResult r{ret, {}, list.kind, reads, {}, {}, list.from_backup};
    for (int32_t i = 0; i < list.count; ++i) {
        const libpart_entry &e = list.entries[i];
        if (e.flags & LIBPART_F_REFUSED) {
            r.refused.push_back(e.number);
            continue;
        }
        r.entries.push_back({e.start, e.count, e.desc});
        r.numbers.push_back(e.number);
    }
    return r;
}

// Runs one reader over an open device of size bytes and sector bytes per sector.
inline ReadResult run_reader(part_reader reader, DriverDev &d, uint64_t size, uint32_t sector) {
    libpart_list list{};
    list.size = size;
    list.sector_bytes = sector;
    d.reset_reads();
    const libpart_src src = bd_part_src(d.dev.get());
    const int ret = reader(&src, &list);
    const ReadResult r = result_of(ret, list, d.reads());
    libpart_free(&list);
    return r;
}

// An image file read in sectors of the given size.
inline ReadResult read_file_with(part_reader reader, const std::string &path, uint64_t size,
                                 uint32_t sector = 512) {
    DriverDev d(bdrv_file_init(), path, 1, static_cast<int32_t>(sector));
    EXPECT_TRUE(d.ok()) << path;
    if (!d.ok()) return {-1, {}, 0, 0, {}, {}, 0};
    return run_reader(reader, d, size, sector);
}

// A disk image built in memory, held on a memory disk (sized up to whole sectors).
class MemImage {
  public:
    MemImage(const std::string &bytes, uint32_t sector)
        : size_((bytes.size() + sector - 1) / sector * sector),
          sector_(sector),
          dev_(bdrv_mem_init(), "dev://umem_disk?size=" + std::to_string(size_), 1, sector) {
        EXPECT_TRUE(dev_.ok());
        EXPECT_EQ(dev_.write(0, bytes), static_cast<int64_t>(bytes.size()));
    }
    ReadResult read(part_reader reader) { return run_reader(reader, dev_, size_, sector_); }
    DriverDev &dev() { return dev_; }
    uint64_t size() const { return size_; }

  private:
    uint64_t size_;
    uint32_t sector_;
    DriverDev dev_;
};

// A table built in memory and what a reader must make of it.
struct TableCase {
    const char *name;
    uint32_t sector;  // the device's sector size
    std::string (*build)();
    std::vector<PartEntry> entries;
    int64_t max_reads;  // driver reads: the reader ends at once
    int ret = 0;        // the reader's result: -3 for a table that cannot be trusted
};

// Runs reader over the case's image: it ends with the case's result, finds exactly the case's
// entries (and then kind), and makes no more driver reads than allowed.
inline void expect_table(part_reader reader, uint8_t kind, const TableCase &c) {
    MemImage m(c.build(), c.sector);
    const ReadResult r = m.read(reader);
    EXPECT_EQ(r.ret, c.ret) << c.name;
    EXPECT_EQ(r.entries, c.entries) << c.name;
    EXPECT_LE(r.reads, c.max_reads) << c.name;
    if (!c.entries.empty()) {
        EXPECT_EQ(r.kind, kind) << c.name;
    }
}

// Byte stores into an image string, growing it as needed.
inline void put(std::string &img, uint64_t at, const std::string &bytes) {
    if (img.size() < at + bytes.size()) img.resize(at + bytes.size(), '\0');
    img.replace(at, bytes.size(), bytes);
}
template <typename T>
void put_be(std::string &img, uint64_t at, T v) {
    std::string b(sizeof(T), '\0');
    store_be<T>(b.data(), v);
    put(img, at, b);
}
template <typename T>
void put_le(std::string &img, uint64_t at, T v) {
    std::string b(sizeof(T), '\0');
    store_le<T>(b.data(), v);
    put(img, at, b);
}

// The path of a partitioning tool (they live in the system directories, which a test's PATH
// may lack); the bare name when none is found, so that running it fails.
inline std::string tool(const std::string &name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string p = dir + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return name;
}

// Every byte of the device (or volume) a name opens for reading with image probing, as the
// copy engine opens its input, read through the layer.
inline std::string read_device(const std::string &name) {
    pl_error err{};
    const c_ptr<bd_dev, bd_close> dev(bd_open2s(name.c_str(), BD_OPEN_PROBE | 1, nullptr, &err));
    EXPECT_TRUE(dev) << name << ": " << errp_get_str(&err);
    if (!dev) return "";
    std::string out(static_cast<size_t>(bd_fsize(dev.get())), '\0');
    EXPECT_EQ(bd_pread(dev.get(), out.data(), out.size(), 0), static_cast<int64_t>(out.size()));
    return out;
}

// Slot i (0-3) of the MBR or extended record at sector `at` (512-byte sectors), and the
// record's boot signature.
inline void mbr_slot(std::string &img, uint64_t at, int i, uint8_t type, uint32_t first,
                     uint32_t count, uint8_t boot = 0) {
    const uint64_t p = at * 512 + 446 + 16 * i;
    put(img, p, std::string(1, static_cast<char>(boot)));
    put(img, p + 4, std::string(1, static_cast<char>(type)));
    put_le<uint32_t>(img, p + 8, first);
    put_le<uint32_t>(img, p + 12, count);
    put(img, at * 512 + 510, "\x55\xAA");
}

// A partition as parted prints it.
struct PartedEntry {
    int number;
    uint64_t start;
    uint64_t count;
    std::string name;
};

// The partitions of `parted -m path unit s print`, ordered by partition number.
inline std::vector<PartedEntry> parted_entries(const std::string &path) {
    const CmdResult r = run_cmd(tool("parted"), {"-s", "-m", path, "unit", "s", "print"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<PartedEntry> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // number:start:end:size:fs:name:flags;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string s; std::getline(fields, s, ':');) f.push_back(s);
        if (f.size() < 6 || f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0])))
            continue;
        out.push_back({std::stoi(f[0]), std::stoull(f[1]), std::stoull(f[3]), f[5]});
    }
    std::sort(out.begin(), out.end(),
              [](const PartedEntry &a, const PartedEntry &b) { return a.number < b.number; });
    return out;
}

}  // namespace jt_test
