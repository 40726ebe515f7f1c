#!/usr/bin/env python3
"""Serves the files of one folder over HTTP on 127.0.0.1, each body sent with sendfile(2).

Usage: serve.py FOLDER PORT_FILE -- writes the port it listens on into PORT_FILE.
"""
import functools
import http.server
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, outputfile):
        # Straight from the page cache to the socket, so the server is never the slow side.
        self.connection.sendfile(source)

    def log_message(self, format, *args):
        pass


def main():
    folder, port_file = sys.argv[1], sys.argv[2]
    handler = functools.partial(Handler, directory=folder)
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        with open(port_file, "w") as f:
            f.write(str(server.server_address[1]))
        server.serve_forever()


if __name__ == "__main__":
    main()
