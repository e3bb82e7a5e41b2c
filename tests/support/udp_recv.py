#!/usr/bin/python3
"""Receives UDP datagrams on a free port of 127.0.0.1 for tests.

Writes the port to the file named by the first argument once it listens, then one line per
datagram, its bytes in hexadecimal, on standard output.
"""
import os
import socket
import sys

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write("%d\n" % sock.getsockname()[1])
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    data = sock.recv(65536)
    sys.stdout.write(data.hex() + "\n")
    sys.stdout.flush()
