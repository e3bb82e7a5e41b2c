// The backend list of the libyal image driver: choosing a library by the name's suffix, the
// list's bound and order, and the joined glob lists.
#include "libblock/bd_smif2.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace {

TEST(SmifBackends, NamesChooseTheirLibraryWhateverTheCase) {
    // The built-in list holds five tables whose kinds run 1 to 5 in registration order.
    const smif_backend_list *list = libyal_smif_init();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 5);
    for (int i = 0; i < list->count; ++i)
        EXPECT_EQ(list->items[i]->kind, i + 1) << "registered as vmdk, vhdi, ewf, smraw, qcow";
    struct Case {
        const char *path;
        int32_t kind;  // 0: none
    };
    // Suffixes match without regard to case, and only the first segment's suffix of a set names an
    // image.
    constexpr Case kCases[] = {
        {"/img/disk.E01", SMIF_KIND_EWF},
        {"disk.e01", SMIF_KIND_EWF},
        {"a/b.Ex01", SMIF_KIND_EWF},
        {"x.L01", SMIF_KIND_EWF},
        {"x.lx01", SMIF_KIND_EWF},
        {"x.S01", SMIF_KIND_EWF},
        {"/v/d.VMDK", SMIF_KIND_VMDK},
        {"d.vhd", SMIF_KIND_VHDI},
        {"d.VHDX", SMIF_KIND_VHDI},
        {"q.qcow", SMIF_KIND_QCOW},
        {"q.QCOW2", SMIF_KIND_QCOW},
        {"q.qcow3", SMIF_KIND_QCOW},
        {"split.000", SMIF_KIND_SMRAW},
        {"split.001", SMIF_KIND_SMRAW},
        // Later segments are not a name of an image; neither are other suffixes.
        {"disk.E02", 0},
        {"split.002", 0},
        {"disk.raw", 0},
        {"disk.e01.bak", 0},
        {"vmdk", 0},
        {"", 0},
    };
    for (const Case &c : kCases) {
        const smif_backend *b = smif_find_backend(list, c.path);
        EXPECT_EQ(b ? b->kind : 0, c.kind) << c.path;
    }
    // A null name finds no backend.
    EXPECT_EQ(smif_find_backend(list, nullptr), nullptr);
}

TEST(SmifBackends, AListHoldsEightAndTriesTheLastAddedFirst) {
    smif_backend_list list{};
    smif_backend first{};
    first.kind = 1;
    first.name = "first";
    first.glob_list = "*.img;*.bin";
    smif_backend later = first;
    later.kind = 2;
    // The later table's pattern is upper case yet matches "a.img", so patterns match without case
    // and the last added table is tried first.
    later.glob_list = "*.IMG";
    ASSERT_EQ(smif_add_backend(&list, &first), 0);
    EXPECT_EQ(smif_find_backend(&list, "a.img")->kind, 1);
    ASSERT_EQ(smif_add_backend(&list, &later), 0);
    EXPECT_EQ(smif_find_backend(&list, "a.img")->kind, 2) << "the later table wins";
    // A name only the earlier table matches still reaches it.
    EXPECT_EQ(smif_find_backend(&list, "a.bin")->kind, 1);
    // The list fills to SMIF_MAX_BACKENDS; one more add fails without raising the count, and a
    // null list or table fails too.
    for (int i = 2; i < SMIF_MAX_BACKENDS; ++i) EXPECT_EQ(smif_add_backend(&list, &first), 0);
    EXPECT_EQ(smif_add_backend(&list, &first), -1) << "a ninth table";
    EXPECT_EQ(list.count, SMIF_MAX_BACKENDS);
    EXPECT_EQ(smif_add_backend(nullptr, &first), -1);
    EXPECT_EQ(smif_add_backend(&list, nullptr), -1);
}

TEST(SmifBackends, GlobListJoinsEveryTable) {
    char out[256];
    // Patterns are joined with ';' in registration order.
    ASSERT_EQ(smif_glob_list(libyal_smif_init(), out, sizeof(out)), 0);
    EXPECT_STREQ(out,
                 "*.vmdk;*.vhd;*.vhdx;*.s01;*.e01;*.ex01;*.l01;*.lx01;*.000;*.001;*.qcow;*.qcow2;"
                 "*.qcow3");
    char small[16];
    jt_test::LogCapture quiet;
    // A buffer too small for the joined list gives -1 and is left as an empty string; the capture
    // keeps the error line out of the test's output.
    EXPECT_EQ(smif_glob_list(libyal_smif_init(), small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
}

}  // namespace
