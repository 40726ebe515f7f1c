#!/usr/bin/env python3
"""Writes a game-like installation and its next version for the chunked update benchmark.

  makegame.py OUT SCALE

OUT/v1 and OUT/v2: four asset archives of 200 MB x SCALE (two of random bytes, two of
compressible records) and 3000 x SCALE small files; v2 has 40 scattered edits in each archive
(overwrites, insertions and deletions, which shift everything after them) and 2 % of the small
files changed. Deterministic: the same SCALE gives the same bytes. Kept when already there.
"""
import os
import random
import shutil
import sys

out, scale = sys.argv[1], float(sys.argv[2])
asset_size = int(200_000_000 * scale)
small_files = max(20, int(3000 * scale))
marker = os.path.join(out, f"done-{scale}")
if os.path.exists(marker):
    sys.exit(0)
shutil.rmtree(out, ignore_errors=True)
rng = random.Random(20261217)


def random_bytes(n):
    return rng.getrandbits(8 * n).to_bytes(n, "little") if n else b""


textures = [b"stone_wall", b"grass", b"water", b"lava", b"wood_plank", b"sand", b"metal", b"glass"]
pool = [b"entity=%d texture=%s x=%d y=%d z=%d hp=%d\n" % (rng.randrange(100000), rng.choice(textures),
        rng.randrange(4096), rng.randrange(4096), rng.randrange(256), rng.randrange(999)) for _ in range(50000)]


def records(n):
    data = b"".join(rng.choices(pool, k=n // 30 + 10))
    return data[:n]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


v1 = os.path.join(out, "v1")
assets = [("data/textures0.pak", random_bytes), ("data/textures1.pak", random_bytes),
          ("data/levels0.pak", records), ("data/levels1.pak", records)]
for name, make in assets:
    write(os.path.join(v1, name), make(asset_size))
for i in range(small_files):
    write(os.path.join(v1, f"scripts/group{i % 50}/script{i}.lua"), records(200 + rng.randrange(8000)))
for program in ("TolvaServer1.exe", "TolvaServer2.exe", "TolvaClient1.exe", "TolvaClient2.exe"):
    write(os.path.join(v1, program), b"#!/bin/sh\necho " + program.encode() + b"\n")
    os.chmod(os.path.join(v1, program), 0o755)

v2 = os.path.join(out, "v2")
shutil.copytree(v1, v2)
for name, make in assets:
    path = os.path.join(v2, name)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for edit in range(40):
        at = rng.randrange(len(data) - 8192)
        length = 1 + rng.randrange(4096)
        if edit % 3 == 0:
            data[at:at + length] = make(length)
        elif edit % 3 == 1:
            data[at:at] = make(length)
        else:
            del data[at:at + length]
    write(path, bytes(data))
for i in rng.sample(range(small_files), max(1, small_files // 50)):
    write(os.path.join(v2, f"scripts/group{i % 50}/script{i}.lua"), records(3000))
open(marker, "w").close()
