#!/usr/bin/env python3
"""Reference of the sector cipher for the tests, built only from AES-256-ECB of
python3-cryptography: XTS per 512-byte unit with one key for data and tweak, no ciphertext
stealing (bytes after the last whole block stay as they are).

usage: xts_ref.py KEYHEX INFILE OUTFILE < cases
Each line of the cases is "enc|dec OFFSET LENGTH": the first LENGTH bytes of INFILE are
transformed as the data at byte OFFSET of a device; the results are appended to OUTFILE in
the order of the lines.
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

UNIT = 512
BLOCK = 16
MASK = (1 << 128) - 1


def tweaks(key, unit, nblocks):
    """The tweak of every block: AES(unit as 64-bit little-endian + 8 zero bytes), then
    multiplied by x in GF(2^128) (little-endian, 0x87) for each next block of the unit."""
    units = (nblocks + 31) // 32
    seeds = b"".join(n.to_bytes(8, "little") + bytes(8) for n in range(unit, unit + units))
    first = Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(seeds)
    out = []
    for u in range(units):
        t = int.from_bytes(first[BLOCK * u:BLOCK * (u + 1)], "little")
        for _ in range(min(32, nblocks - 32 * u)):
            out.append(t.to_bytes(BLOCK, "little"))
            t <<= 1
            if t >> 128:
                t = (t & MASK) ^ 0x87
    return b"".join(out)


def xor(a, b):
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")


def transform(key, decrypt, offset, data):
    assert offset % UNIT == 0
    nblocks = len(data) // BLOCK
    body = data[:nblocks * BLOCK]
    if not body:
        return data
    t = tweaks(key, offset // UNIT, nblocks)
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    aes = cipher.decryptor() if decrypt else cipher.encryptor()
    return xor(aes.update(xor(body, t)), t) + data[nblocks * BLOCK:]


def main():
    key = bytes.fromhex(sys.argv[1])
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    with open(sys.argv[3], "wb") as out:
        for line in sys.stdin:
            if not line.strip():
                continue
            op, offset, length = line.split()
            out.write(transform(key, op == "dec", int(offset), data[:int(length)]))


if __name__ == "__main__":
    main()
