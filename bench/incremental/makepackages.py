#!/usr/bin/env python3
"""Generates the two packages of the incremental update benchmark into a folder:

v1.zip  about 1 GiB in 5,000 files in nested folders; a little over half of them random
        (stored, as pre-compressed assets are), the rest text-like and deflated; sizes from
        4 KB to 2 MB, log-uniform.
v2.zip  the next version: 2 % of the files (100) changed, 10 added, 10 removed, everything
        else the same bytes with the same times, in the same order.

The content is pseudo-random with fixed seeds, so every run writes the same packages.
Existing packages are kept.

With FILES and LARGEST, the same kind of packages of FILES files of 4 KB to LARGEST bytes:
2 % of them changed, 0.2 % added and removed (2,004 files up to 1 MiB make 225 MB, as the
netpath benchmark's).

Usage: makepackages.py FOLDER [FILES LARGEST]"""
import os
import random
import sys
import zipfile

FILES = 5000
CHANGED = 100
ADDED = 10
REMOVED = 10
LARGEST = 2 << 20
WORDS = (b"update install package server client window progress download archive folder "
         b"entry deflate stored central directory record header version system attribute "
         b"map player match round score team weapon spawn config texture sound model").split()
TIME = (2024, 5, 6, 7, 8, 10)
NEXT_TIME = (2024, 6, 1, 12, 0, 0)


def text_block(rng, size):
    words = []
    length = 0
    while length < size:
        word = rng.choice(WORDS)
        words.append(word)
        length += len(word) + 1
    return b" ".join(words)[:size]


TEXT = text_block(random.Random(1), 16 << 20)


def describe(index):
    """Name, size and kind of file number index; the same in every version."""
    rng = random.Random(index)
    size = int(4096 * ((LARGEST / 4096) ** rng.random()))  # 4 KB to LARGEST
    random_data = rng.random() < 0.55
    folder = "%s/%s" % (rng.choice(("bin", "data", "maps", "sound", "textures")),
                        rng.choice("abcdefgh"))
    return "%s/file%05d.%s" % (folder, index, "bin" if random_data else "txt"), size, random_data


def content(index, version):
    name, size, random_data = describe(index)
    rng = random.Random(index * 7919 + version * 1000003)
    if random_data:
        return rng.randbytes(size)
    start = rng.randrange(len(TEXT) - size)
    return TEXT[start:start + size]


def entries(version):
    """(name, index, content version, time) of every file of a package version, in order."""
    rng = random.Random(2024)
    removed = set(rng.sample(range(FILES), REMOVED))
    changed = set(rng.sample(sorted(set(range(FILES)) - removed), CHANGED))
    for index in range(FILES):
        if version == 2 and index in removed:
            continue
        if version == 2 and index in changed:
            yield index, 2, NEXT_TIME
        else:
            yield index, 1, TIME
    if version == 2:
        for index in range(FILES, FILES + ADDED):
            yield index, 2, NEXT_TIME


def write(path, version):
    partial = path + ".tmp"
    with zipfile.ZipFile(partial, "w", allowZip64=True) as archive:
        for index, content_version, time in entries(version):
            name, _, random_data = describe(index)
            info = zipfile.ZipInfo(name, date_time=time)
            info.compress_type = zipfile.ZIP_STORED if random_data else zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            archive.writestr(info, content(index, content_version))
    os.replace(partial, path)


def main():
    global FILES, CHANGED, ADDED, REMOVED, LARGEST
    folder = sys.argv[1]
    if len(sys.argv) == 4:
        FILES, LARGEST = int(sys.argv[2]), int(sys.argv[3])
        CHANGED, ADDED, REMOVED = FILES // 50, max(1, FILES // 500), max(1, FILES // 500)
    os.makedirs(folder, exist_ok=True)
    for version in (1, 2):
        path = os.path.join(folder, "v%d.zip" % version)
        if not os.path.exists(path):
            write(path, version)


if __name__ == "__main__":
    main()
