#!/usr/bin/python3
"""Answers questions about the login library's formats with Python's hashlib, base64 and
python3-cryptography's RC4, for comparison in tests.

Reads lines "mode<TAB>hex<TAB>hex..." on standard input and writes one answer line per
question:
  sha   password                  -> the stored form: "{SHA}" + Base64(SHA-1), "" when empty
  key   word, user, password, cert -> lower-case hex SHA-1 of the four concatenated
  rc4   key, text                 -> standard Base64 of the RC4 ciphertext (python3-cryptography's
                                     where it takes the key's length, else the one below,
                                     checked against it and a known vector at start)
"""
import base64
import hashlib
import sys
import warnings

warnings.simplefilter("ignore")
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
from cryptography.hazmat.primitives.ciphers import Cipher


def rc4(key, data):
    """RC4 for the key lengths python3-cryptography refuses (a login key is 40 bytes)."""
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def answer(mode, fields):
    if mode == "sha":
        if not fields[0]:
            return ""
        return "{SHA}" + base64.b64encode(hashlib.sha1(fields[0]).digest()).decode()
    if mode == "key":
        return hashlib.sha1(b"".join(fields)).hexdigest()
    if mode == "rc4":
        if len(fields[0]) * 8 in ARC4.key_sizes:
            enc = Cipher(ARC4(fields[0]), mode=None).encryptor()
            return base64.b64encode(enc.update(fields[1]) + enc.finalize()).decode()
        return base64.b64encode(rc4(fields[0], fields[1])).decode()
    raise ValueError(mode)


# The fallback agrees with the known vector and with python3-cryptography.
assert rc4(b"Key", b"Plaintext").hex() == "bbf316e8d940af0ad3"  # the well-known RC4 test vector
k16 = bytes(range(16))
assert rc4(k16, b"abc") == Cipher(ARC4(k16), mode=None).encryptor().update(b"abc")

for line in sys.stdin:
    parts = line.rstrip("\n").split("\t")
    print(answer(parts[0], [bytes.fromhex(f) for f in parts[1:]]))
