// The run reader that the qcow2 and sparse VMDK readers share, through an image that reaches
// it: compressed units inflated once and kept while they are read.
#include <gtest/gtest.h>

#include <string>

#include "libblock/smif_test_util.h"
#include "support/file_fixture.h"

namespace {

using jt_test::ScratchDir;
using jt_test::write_file;
using smif_test::Image;
using smif_test::kRead;
using smif_test::quote;
using smif_test::says;
using smif_test::sh;

// Two L2 entries naming one compressed cluster: the medium's last cluster, which the medium ends
// inside, and its first, which needs the whole cluster. The stored bytes inflate only to what the
// last one needs; read there first, they must not serve the first cluster afterwards with bytes
// inflate never gave.
TEST(SmifQcowUnits, AUnitInflatedForTheMediumsEndServesNoWholeCluster) {
    ScratchDir d;
    const std::string img = d / "twice.qcow2";
    sh("qemu-img create -q -f qcow2 -o cluster_size=4096 " + quote(img) + " 8704");
    sh("qemu-io -f qcow2 -c 'write -P 0x33 0 4k' " + quote(img));
    // The stored bytes: 512 bytes of 0x22, bare deflate, in a cluster appended to the file; both
    // entries compressed (bit 62), one sector (no more sectors in bits 58-61).
    write_file(d / "patch.py", R"(import struct, sys, zlib
p = sys.argv[1]
b = bytearray(open(p, 'rb').read())
l2 = struct.unpack('>Q', b[struct.unpack('>Q', b[40:48])[0]:][:8])[0] & ((1 << 56) - 1)
host = (len(b) + 4095) // 4096 * 4096
c = zlib.compressobj(9, zlib.DEFLATED, -15)
z = c.compress(b'\x22' * 512) + c.flush()
b += bytes(host - len(b)) + z + bytes(4096 - len(z))
for i in (0, 2):
    b[l2 + 8 * i:l2 + 8 * i + 8] = struct.pack('>Q', (1 << 62) | host)
open(p, 'wb').write(b)
)");
    sh("python3 " + quote(d / "patch.py") + " " + quote(img));
    Image q(img, kRead);
    ASSERT_TRUE(q.dev);
    std::string tail(512, '\x01');
    ASSERT_EQ(q.read(8192, tail.data(), tail.size()), 512) << q.error();
    EXPECT_EQ(tail, std::string(512, '\x22'));
    std::string head(4096, '\x01');
    EXPECT_EQ(q.read(0, head.data(), head.size()), -1);
    EXPECT_TRUE(says(q.error(), "compressed data at offset * inflate to 512 of 4096 bytes"))
        << q.error();
}

}  // namespace
