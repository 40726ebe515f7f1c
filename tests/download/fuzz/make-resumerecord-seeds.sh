#!/usr/bin/env bash
# Writes well-formed resume records into the folder given, as seeds for the fuzzer: a body from
# its first byte, one by parts, one of unknown size, one with a weak ETag and a date.
set -euo pipefail
out="$1"
printf '%s' '{"etag":"\"6b387d62-d2f3a4b\"","lastModified":"Sat, 02 Jan 2027 04:30:26 GMT","total":221198923,"url":"http://10.77.1.2:8080/Tolva.zip"}' >"$out/whole"
printf '%s' '{"etag":"\"6b387d62-d2f3a4b\"","lastModified":"","ranges":[[0,106687064],[120000000,124194304],[216859300,221198923]],"total":221198923,"url":"http://10.77.1.2:8080/Tolva.zip"}' >"$out/parts"
printf '%s' '{"etag":"","lastModified":"","total":-1,"url":"http://127.0.0.1:18080/Tolva.zip"}' >"$out/unknown-size"
printf '%s' '{"etag":"W/\"abc\"","lastModified":"Sat, 02 Jan 2027 04:30:26 GMT","ranges":[],"total":1000,"url":"https://updates.example.com/Tolva.zip"}' >"$out/weak"
