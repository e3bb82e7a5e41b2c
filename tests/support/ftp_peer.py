#!/usr/bin/env python3
"""An FTP server (pyftpdlib) on 127.0.0.1 for the URL driver's tests.

usage: ftp_peer.py PORT ROOT USER PASSWORD

One user, who may list and read ROOT. Every command and answer is logged to the standard error
stream, so a test can tell passive from active transfers.
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

if __name__ == "__main__":
    port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elr")
    FTPHandler.authorizer = authorizer
    FTPHandler.auth_failed_timeout = 0  # refusals at once: the tests try wrong logins
    FTPServer(("127.0.0.1", port), FTPHandler).serve_forever()
