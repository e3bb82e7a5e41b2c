#!/usr/bin/env python3
"""An FTP server (pyftpdlib) on 127.0.0.1 for the URL driver's tests.

usage: ftp_peer.py PORT ROOT USER PASSWORD [norest] [nosize] [rate=BYTES_PER_SECOND]
                   [dropdata=BYTES]

One user, who may list and read ROOT. Every command and answer is logged to the standard error
stream, so a test can tell passive from active transfers and count logins. With "norest" the
server answers REST with 502 (not implemented), as servers without restart support do; with
"nosize" it answers SIZE with 502 too, so that a client learns no size before the transfer
(the transfer's own reply names none); with "rate=" it sends file data at that many bytes a
second, a tenth of a second's worth at a time; with "dropdata=" the first transfer's data connection is closed after that many bytes
(the server then answers 426).
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def handler_class(options):
    class Handler(FTPHandler):
        def ftp_REST(self, line):
            if "norest" in options:
                self.respond("502 Command not implemented.")
            else:
                FTPHandler.ftp_REST(self, line)

        def ftp_SIZE(self, path):
            if "nosize" in options:
                self.respond("502 Command not implemented.")
            else:
                FTPHandler.ftp_SIZE(self, path)

    return Handler


def steady_class(rate):
    """Sends file data at rate bytes a second in pieces of a tenth of a second, each followed by
    the pause it takes at that rate. pyftpdlib's own throttle sends in bursts and then pauses
    for up to two seconds, longer than a client's time-out may be."""

    class Steady(ThrottledDTPHandler):
        write_limit = rate
        ac_out_buffer_size = max(1, rate // 10)

        def _throttle_bandwidth(self, len_chunk, max_speed):
            def resume():
                self.add_channel(events=self.ioloop.READ if self.receive else self.ioloop.WRITE)

            self.del_channel()
            self._cancel_throttler()
            self._throttler = self.ioloop.call_later(len_chunk / max_speed, resume,
                                                     _errback=self.handle_error)

    return Steady


def dtp_class(options):
    base = DTPHandler
    for option in options:
        if option.startswith("rate="):
            base = steady_class(int(option[len("rate="):]))
    drop = [int(o[len("dropdata="):]) for o in options if o.startswith("dropdata=")]
    if not drop:
        return base

    class Dropping(base):
        dropped = False

        def use_sendfile(self):
            return False

        def send(self, data):
            if Dropping.dropped or self.tot_bytes_sent + len(data) < drop[0]:
                return base.send(self, data)
            Dropping.dropped = True
            part = data[:drop[0] - self.tot_bytes_sent]
            sent = base.send(self, part) if part else 0
            self.handle_close()
            return sent

    return Dropping


if __name__ == "__main__":
    port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    options = sys.argv[5:]
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elr")
    handler = handler_class(options)
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0  # refusals at once: the tests try wrong logins
    handler.dtp_handler = dtp_class(options)
    FTPServer(("127.0.0.1", port), handler).serve_forever()
