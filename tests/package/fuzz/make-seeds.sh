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
