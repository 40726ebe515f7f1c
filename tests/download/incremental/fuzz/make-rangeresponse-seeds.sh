#!/usr/bin/env bash
# Writes range responses in the forms servers send into the folder given: the seeds of the
# range response fuzzer. Each input is a header of six bytes (two chunk sizes, flags, the
# file size in two bytes, the number of ranges asked for) and four bytes a range (begin and
# length, two bytes each), then the Content-Type line, the Content-Range line and the body.
set -euo pipefail
out="$1"

# The file is 1000 bytes; ranges asked for: 0-9, 100-199 and 990-999.
header() { printf "$1\x03\xe8\x03\x00\x00\x00\x0a\x00\x64\x00\x64\x03\xde\x00\x0a"; }
bytes() { head -c "$1" /dev/zero | tr '\0' "$2"; }

{ header '\x07\x40\x00'; printf 'application/octet-stream\nbytes 100-199/1000\n'; bytes 100 a; } >"$out/single"
{ header '\x03\x11\x00'; printf 'application/octet-stream\nbytes 990-999/1000\n'; bytes 12 b; } >"$out/single-long"
{ header '\x05\x09\x00'; printf 'multipart/byteranges; boundary="3d6b6a416f9b5"\nbytes 0-0/1000\n'
  printf '\r\n--3d6b6a416f9b5\r\nContent-Type: application/zip\r\nContent-Range: bytes 0-9/1000\r\n\r\n'
  bytes 10 c
  printf '\r\n--3d6b6a416f9b5\r\nContent-Type: application/zip\r\nContent-Range: bytes 990-999/1000\r\n\r\n'
  bytes 10 d
  printf '\r\n--3d6b6a416f9b5--\r\n'; } >"$out/multipart-crlf"
{ header '\x02\x20\x00'; printf 'multipart/byteranges;boundary=b0\n\n'
  printf 'preamble\n--b0  \ncontent-range:bytes 990-999/1000\n\n'
  bytes 10 e
  printf '\n--b0\t\nContent-Range: bytes 100-149/1000\n\n'
  bytes 50 f
  printf '\n--b0--'; } >"$out/multipart-lf-reversed"
{ header '\x04\x03\x01'; printf 'multipart/byteranges; boundary=zz\n\n'
  printf -- '--zz\r\nContent-Range: bytes 0-9/1000\r\n\r\n'
  bytes 4 g; } >"$out/multipart-cut-flood"
{ header '\x01\x01\x01'; printf 'multipart/byteranges; boundary=q\n\n'
  printf -- '--q\r\nContent-Range: bytes 0-9/1000\r\n'; } >"$out/headers-flood"
{ header '\x06\x06\x00'; printf 'multipart/byteranges; boundary=x\n\n'
  printf -- '--x\r\nContent-Range: bytes 0-9/2000\r\n\r\n'; bytes 10 h; printf '\r\n--x--\r\n'; } >"$out/other-total"
{ header '\x06\x07\x00'; printf 'multipart/byteranges; boundary=x\n\n'
  printf -- '--x\r\nContent-Range: bytes 0-9/1000\r\n\r\n'; bytes 10 i
  printf -- '\r\n--x\r\nContent-Range: bytes 5-14/1000\r\n\r\n'; bytes 10 j; printf '\r\n--x--\r\n'; } >"$out/twice"
{ header '\x08\x08\x00'; printf 'application/octet-stream\nbytes 200-299/1000\n'; bytes 100 k; } >"$out/not-asked"
{ header '\x09\x01\x00'; printf 'multipart/byteranges; boundary=x\n\n--x--\r\n'; } >"$out/no-parts"
