#!/usr/bin/python3
"""Answers questions about the login library's formats with Python's hashlib, base64 and
python3-cryptography's RC4, for comparison in tests.

Reads lines "mode<TAB>hex<TAB>hex..." on standard input and writes one answer line per
question:
  sha   password                  -> the stored form: "{SHA}" + Base64(SHA-1), "" when empty
  key   word, user, password, cert -> lower-case hex SHA-1 of the four concatenated
  rc4   key, text                 -> standard Base64 of the RC4 ciphertext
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


def answer(mode, fields):
    if mode == "sha":
        if not fields[0]:
            return ""
        return "{SHA}" + base64.b64encode(hashlib.sha1(fields[0]).digest()).decode()
    if mode == "key":
        return hashlib.sha1(b"".join(fields)).hexdigest()
    if mode == "rc4":
        enc = Cipher(ARC4(fields[0]), mode=None).encryptor()
        return base64.b64encode(enc.update(fields[1]) + enc.finalize()).decode()
    raise ValueError(mode)


for line in sys.stdin:
    parts = line.rstrip("\n").split("\t")
    print(answer(parts[0], [bytes.fromhex(f) for f in parts[1:]]))
