#!/usr/bin/env python3
"""An FTP server (pyftpdlib) on 127.0.0.1 for the URL driver's tests.

usage: ftp_peer.py PORT ROOT USER PASSWORD [norest] [rate=BYTES_PER_SECOND]

One user, who may list and read ROOT. Every command and answer is logged to the standard error
stream, so a test can tell passive from active transfers and count logins. With "norest" the
server answers REST with 502 (not implemented), as servers without restart support do; with
"rate=" it sends file data at that many bytes a second.
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


class NoRestHandler(FTPHandler):
    def ftp_REST(self, line):
        self.respond("502 Command not implemented.")


if __name__ == "__main__":
    port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    options = sys.argv[5:]
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elr")
    handler = NoRestHandler if "norest" in options else FTPHandler
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0  # refusals at once: the tests try wrong logins
    for option in options:
        if option.startswith("rate="):
            class Throttled(ThrottledDTPHandler):
                write_limit = int(option[len("rate="):])
            handler.dtp_handler = Throttled
    FTPServer(("127.0.0.1", port), handler).serve_forever()
