#!/usr/bin/env bash
# Writes small archives of Info-ZIP's zip in several forms into the folder given: the seeds of
# the ZIP directory fuzzer.
set -euo pipefail
out="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir -p d/sub
printf 'version 2\n' >d/readme.txt
head -c 700 /dev/urandom >d/sub/random.bin
printf 'map player match round %.0s\n' $(seq 150) >d/sub/text.txt
: >d/empty.txt
zip -q -X -r "$out/plain.zip" d
zip -q -r "$out/extra.zip" d
zip -q -X -r -fz "$out/zip64.zip" d
zip -q -X -r - d | cat >"$out/streamed.zip"
zip -q -X -r "$out/comment.zip" d
printf 'a comment\n' | zip -q -z "$out/comment.zip"

# Info-ZIP's zip defers to Zip64 only in local headers for files this small: an archive whose
# central directory defers every size and offset to its Zip64 blocks, written by hand.
python3 - "$out/zip64-directory.zip" <<'PYTHON'
import struct, sys, zlib
entries = [(b"a.txt", b"hello world\n", 0), (b"b.txt", b"map player match round\n" * 40, 8)]
body, directory = b"", b""
for name, data, method in entries:
    packed = data if method == 0 else zlib.compress(data, 9)[2:-4]
    crc, offset = zlib.crc32(data), len(body)
    body += struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, method, 0, 0x5821, crc, len(packed),
                        len(data), len(name), 0) + name + packed
    extra = struct.pack("<HHQQQ", 1, 24, len(data), len(packed), offset)
    directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031e, 45, 0, method, 0, 0x5821, crc,
                             0xffffffff, 0xffffffff, len(name), len(extra), 0, 0, 0, 0o100644 << 16,
                             0xffffffff) + name + extra
zip64_at = len(body) + len(directory)
end = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, len(entries), len(entries),
                  len(directory), len(body))
end += struct.pack("<IIQI", 0x07064b50, 0, zip64_at, 1)
end += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0)
open(sys.argv[1], "wb").write(body + directory + end)
PYTHON
