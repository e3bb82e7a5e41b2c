#!/usr/bin/python3
"""Writes the seed corpus of the vdi_read harness with the independent VDI maker of the tests.

Run from anywhere: python3 fuzz/vdi_read_seeds.py. The seeds are small images of the shapes
the reader meets: dynamic and fixed, blocks without data and all-zero blocks, blocks out of
order, a map of more than one page, a short last block and a cut file; and headers it refuses
(another version or sector size, offsets off the grid, a parent) and a map entry past the end.
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import vdi_make  # noqa: E402

OUT = os.path.join(HERE, "corpus", "vdi_read")
SEEDS = {
    "dynamic": {"disk": 2048, "block": 512, "map": [0, -1, 1, -2]},
    "fixed": {"disk": 2048, "block": 512, "map": [0, 1, 2, 3], "type": 2},
    "out_of_order": {"disk": 2000, "block": 512, "map": [3, 0, 2, 1]},
    "two_map_pages": {"disk": 563200, "block": 512, "map": [-1] * 1099 + [0]},
    "big_blocks": {"disk": 3000, "block": 4096, "map": [-1], "off_data": 1024},
    "cut": {"disk": 2048, "block": 512, "map": [0, 1, 2, 3], "truncate": 2500},
    "version_1_2": {"disk": 1024, "block": 512, "map": [0, 1], "set": [[68, 4, 0x00010002]]},
    "sector_4096": {"disk": 1024, "block": 512, "map": [0, 1], "set": [[360, 4, 4096]]},
    "data_off_grid": {"disk": 1024, "block": 512, "map": [0, 1], "off_data": 1028},
    "parent": {"disk": 1024, "block": 512, "map": [0, 1], "set": [[440, 4, 0x22222222]]},
    "entry_past_end": {"disk": 1024, "block": 512, "map": [0, 9], "skip": [1]},
}

os.makedirs(OUT, exist_ok=True)
with tempfile.TemporaryDirectory() as tmp:
    for name, layout in SEEDS.items():
        vdi_make.make(layout, os.path.join(OUT, name), os.path.join(tmp, name + ".raw"))
