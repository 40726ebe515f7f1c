#!/usr/bin/env python3
"""Serves the files of one folder over HTTP on 127.0.0.1, each body sent with sendfile(2).

Usage: serve.py FOLDER PORT_FILE -- writes the port it listens on into PORT_FILE.

Like a static file server it sends ETag, Last-Modified and "Accept-Ranges: bytes", and answers
"Range: bytes=N-" with 206 (honouring If-Range) or 416. Two extras for the benchmark:
- a query "?breaks=25,50,75&run=ID" makes the server close the connection when the body reaches
  25 %, 50 % and 75 % of the file, each break once per run ID;
- "GET /sent?run=ID" answers with the number of body bytes sent so far for that run ID.
"""
import email.utils
import functools
import http.server
import os
import re
import socket
import sys
import threading
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        run = query.get("run", [""])[0]
        if url.path == "/sent":
            self.send_text(str(self.server.sent_for(run)))
            return
        path = self.translate_path(url.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as body:
            self.send_file(body, run, query.get("breaks", [""])[0])

    def send_file(self, body, run, breaks):
        status = os.fstat(body.fileno())
        size = status.st_size
        etag = '"%x-%x"' % (status.st_mtime_ns, size)
        start = self.range_start(etag)
        if start is not None and start >= size:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        start = start or 0
        self.send_response(206 if start else 200)
        self.send_header("Content-Length", str(size - start))
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", email.utils.formatdate(status.st_mtime, usegmt=True))
        self.end_headers()

        cut = self.server.take_break(run, breaks, start, size)
        stop = size if cut is None else cut
        # Straight from the page cache to the socket, so the server is never the slow side.
        sent = self.connection.sendfile(body, start, stop - start) if stop > start else 0
        self.server.count(run, sent)
        if cut is not None:
            self.connection.shutdown(socket.SHUT_WR)
            self.close_connection = True

    def range_start(self, etag):
        match = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if_range = self.headers.get("If-Range")
        if not match or (if_range is not None and if_range != etag):
            return None
        return int(match.group(1))

    def send_text(self, text):
        data = text.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.lock = threading.Lock()
        self.breaks_done = set()
        self.sent = {}

    def take_break(self, run, breaks, start, size):
        """The first break of this run's list after start not taken yet, as a byte offset."""
        with self.lock:
            for percent in filter(None, breaks.split(",")):
                offset = size * int(percent) // 100
                if offset > start and (run, percent) not in self.breaks_done:
                    self.breaks_done.add((run, percent))
                    return offset
        return None

    def count(self, run, sent):
        with self.lock:
            self.sent[run] = self.sent.get(run, 0) + sent

    def sent_for(self, run):
        with self.lock:
            return self.sent.get(run, 0)


def main():
    folder, port_file = sys.argv[1], sys.argv[2]
    handler = functools.partial(Handler, directory=folder)
    with Server(("127.0.0.1", 0), handler) as server:
        with open(port_file, "w") as f:
            f.write(str(server.server_address[1]))
        server.serve_forever()


if __name__ == "__main__":
    main()
