#!/usr/bin/env python3
"""Round trips an update waits before it asks for a changed byte.

Reads nginx access-log lines '<status> <bytes> "<range>" <request length> <msec> <request time>'
on stdin, the requests of one update from the previous package PREVIOUS to NEXT, and prints
the time from the start of the request for the package's end (bytes=-N) to the start of the
first request whose ranges reach into an entry of NEXT that PREVIOUS does not hold (by name,
CRC-32 and size), in round trips of RTT_MS; "-" when the log holds no such request.

Usage: roundtrips.py PREVIOUS NEXT RTT_MS < access.log"""
import re
import sys
import zipfile


def changed_spans(previous, following):
    with zipfile.ZipFile(previous) as old:
        kept = {(i.filename, i.CRC, i.file_size) for i in old.infolist()}
    with zipfile.ZipFile(following) as new:
        return [(i.header_offset, i.header_offset + 30 + len(i.filename.encode()) + i.compress_size)
                for i in new.infolist() if (i.filename, i.CRC, i.file_size) not in kept]


def main():
    previous, following, rtt = sys.argv[1], sys.argv[2], float(sys.argv[3])
    spans = changed_spans(previous, following)
    tail = data = None
    for line in sys.stdin:
        match = re.match(r'\S+ \S+ "bytes=([^"]*)" \S+ (\S+) (\S+)$', line.strip())
        if not match:
            continue
        start = float(match.group(2)) - float(match.group(3))
        ranges = match.group(1)
        if ranges.startswith("-"):
            tail = start if tail is None else min(tail, start)
            continue
        for text in ranges.split(","):
            first, _, last = text.strip().partition("-")
            begin, end = int(first), int(last) + 1
            if any(begin < span_end and span_begin < end for span_begin, span_end in spans):
                data = start if data is None else min(data, start)
                break
    print("-" if tail is None or data is None else "%.1f" % ((data - tail) * 1000 / rtt))


main()
