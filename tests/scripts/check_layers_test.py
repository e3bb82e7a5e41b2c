#!/usr/bin/env python3
"""The layer check over small source trees: what it lets through and what it reports."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check_layers.py")

RULES = """\
#: layer platform: lib/libpal lib/liblog
#: layer network: lib/libnet | uses platform
#: layer engine: lib/libblock lib/libpack lib/libdd | uses platform
#: layer command: opt | uses platform engine
#: cross lib/libblock/bd_jtsd.* -> network
#: cross network -> lib/libpack/zcomp.h
#: order platform: lib/libpal/env lib/libpal/os lib/libpal/tframe lib/liblog
#: anywhere platform: lib/liblog/liblog.h
#: allow lib/libpal/env/clock.cpp -> lib/libpal/os/os_thread.h
#: private lib/libblock: lib/libblock/block_drv.h
#: private lib/libdd: lib/libdd/libdd_int.h
"""

# Every header the cases include exists, so the check resolves them as in the real tree.
FILES = ["lib/libpal/env/clock.h", "lib/libpal/os/os_thread.h", "lib/libpal/tframe/app.h",
         "lib/liblog/liblog.h", "lib/libnet/net.h", "lib/libpack/zcomp.h", "lib/libpack/lz.h",
         "lib/libblock/block.h", "lib/libblock/block_drv.h", "lib/libdd/libdd.h",
         "lib/libdd/libdd_int.h", "lib/libdd/mode.h", "opt/jtdd/main.h"]
REAL_RULES = os.path.join(os.path.dirname(SCRIPT), "..", "src", "CMakeLists.txt")


def check(including, included, rules=RULES):
    """Runs the check over a tree where one file includes one header: (status, output)."""
    with tempfile.TemporaryDirectory() as src:
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(rules)
        for path in FILES + [including]:
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w") as f:
                f.write("// empty\n")
        with open(os.path.join(src, including), "w") as f:
            f.write(f'#include <vector>\n#include "{included}"\n')
        r = subprocess.run([sys.executable, SCRIPT, src], capture_output=True, text=True)
        return r.returncode, r.stdout


class LayerCheck(unittest.TestCase):
    def test_allowed_includes_pass(self):
        cases = [
            ("lib/libpal/os/os_file.cpp", "libpal/env/clock.h"),  # downward in the order
            ("lib/libpal/os/os_file.cpp", "libpal/os/os_thread.h"),  # its own unit
            ("lib/libpal/env/clock.cpp", "liblog/liblog.h"),  # anywhere
            ("lib/libpal/env/clock.cpp", "libpal/os/os_thread.h"),  # a named circle
            ("lib/libnet/net.cpp", "libpal/tframe/app.h"),  # a used layer
            ("lib/libblock/bd_jtsd.cpp", "libnet/net.h"),  # crossing to the network
            ("lib/libnet/net.cpp", "libpack/zcomp.h"),  # crossing from the network
            ("opt/jtdd/main.cpp", "libblock/block.h"),
            ("opt/jtdd/main.cpp", "opt/jtdd/main.h"),
            ("lib/libblock/bd_file.cpp", "libblock/block_drv.h"),  # inside its owner
            ("opt/jtdd/main.cpp", "libdd/libdd.h"),  # the engine's public header
            ("lib/libdd/read.cpp", "libdd/libdd_int.h"),  # the engine's own files
        ]
        for including, included in cases:
            with self.subTest(including=including, included=included):
                self.assertEqual(check(including, included), (0, ""))

    def test_wrong_includes_fail_with_file_line_and_reason(self):
        cases = [
            ("lib/libpal/env/clock.cpp", "libpal/tframe/app.h", "tframe is above"),
            ("lib/libpal/env/mutex.cpp", "libpal/os/os_thread.h", "os is above"),  # circle is per file
            ("lib/libpal/os/os_file.cpp", "libnet/net.h", "may not include layer network"),
            ("lib/libblock/block.cpp", "libnet/net.h", "may not include layer network"),
            ("lib/libnet/net.cpp", "libpack/lz.h", "may not include layer engine"),
            ("lib/libnet/net.cpp", "libblock/block.h", "may not include layer engine"),
            ("opt/jtdd/main.cpp", "libnet/net.h", "may not include layer network"),
            ("lib/libpal/value/val.cpp", "libpal/env/clock.h", "in no unit"),
            ("lib/libother/x.cpp", "libpal/env/clock.h", "in no layer"),
            ("opt/jtdd/main.cpp", "libblock/block_drv.h", "private to lib/libblock"),
            ("lib/libpack/lz.cpp", "libblock/block_drv.h", "private to lib/libblock"),
            ("opt/jtdd/main.cpp", "libdd/libdd_int.h", "private to lib/libdd"),
        ]
        for including, included, why in cases:
            with self.subTest(including=including, included=included):
                status, out = check(including, included)
                self.assertEqual(status, 1)
                self.assertIn(f"src/{including}:2: includes {included}: ", out)
                self.assertIn(why, out)

    def test_generated_headers_are_placed_by_their_path(self):
        status, out = check("lib/libpal/os/os_file.cpp", "opt/jtdd/jtdd_version.h")
        self.assertEqual(status, 1)
        self.assertIn("may not include layer command", out)

    def test_the_real_rules_keep_the_inside_of_the_engine_private(self):
        with open(REAL_RULES, encoding="utf-8") as f:
            real = f.read()
        self.assertEqual(check("opt/jtdd/main.cpp", "libdd/libdd.h", real), (0, ""))
        for header in ("libdd/libdd_int.h", "libdd/mode.h", "libblock/block_drv.h"):
            with self.subTest(header=header):
                status, out = check("opt/jtdd/main.cpp", header, real)
                self.assertEqual(status, 1)
                self.assertIn(f"src/opt/jtdd/main.cpp:2: includes {header}: the header is private",
                              out)

    def test_the_real_tree_keeps_its_order(self):
        r = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
