#!/usr/bin/env python3
"""Writes the two packages of the network benchmark into a folder:

v1.zip  about MEGABYTES MB (default 221) in 2,004 entries: the four programs every package
        holds and 2,000 files in nested folders, a little over half of them random (stored,
        as pre-compressed assets are), the rest text-like and deflated; sizes log-uniform
        from a few kilobytes to a few megabytes, scaled to the size asked for.
v2.zip  the next version: 2 % of the files (40) changed, everything else the same bytes with
        the same times, in the same order, as an update of a game brings.

Written by Python's zipfile without extra fields, so that every local header follows from its
directory record. The content is pseudo-random with fixed seeds: the same size gives the same
packages. Packages already there for that size are kept.

Usage: makepackages.py FOLDER [MEGABYTES]"""
import os
import random
import sys
import zipfile

FILES = 2000
CHANGED = 40
PROGRAMS = ("TolvaServer1.exe", "TolvaServer2.exe", "TolvaClient1.exe", "TolvaClient2.exe")
WORDS = (b"update install package server client window progress download archive folder "
         b"entry deflate stored central directory record header version system attribute "
         b"map player match round score team weapon spawn config texture sound model").split()
TIME = (2024, 5, 6, 7, 8, 10)
NEXT_TIME = (2024, 6, 1, 12, 0, 0)
# What deflate leaves of the text files (measured on this generator's text): about a sixth.
TEXT_SHARE = 0.158


def text_block(rng, size):
    words = []
    length = 0
    while length < size:
        word = rng.choice(WORDS)
        words.append(word)
        length += len(word) + 1
    return b" ".join(words)[:size]


def describe(index):
    """Relative size, kind and name of file number index; the same in every version."""
    rng = random.Random(index)
    weight = 512 ** rng.random()  # 1 to 512: 4 KB to 2 MB at scale 4096
    random_data = rng.random() < 0.55
    folder = "%s/%s" % (rng.choice(("bin", "data", "maps", "sound", "textures")),
                        rng.choice("abcdefgh"))
    return "%s/file%05d.%s" % (folder, index, "bin" if random_data else "txt"), weight, random_data


def scale_for(megabytes):
    """Bytes per unit of weight that make the package about megabytes MB."""
    packed = 0.0
    for index in range(FILES):
        _, weight, random_data = describe(index)
        packed += weight * (1.0 if random_data else TEXT_SHARE)
    return megabytes * 1e6 / packed


def content(index, version, scale, text):
    _, weight, random_data = describe(index)
    size = max(1, int(weight * scale))
    rng = random.Random(index * 7919 + version * 1000003)
    if random_data:
        return rng.randbytes(size)
    start = rng.randrange(len(text) - size)
    return text[start:start + size]


def write(path, version, scale, text):
    changed = set(random.Random(2024).sample(range(FILES), CHANGED))
    partial = path + ".tmp"
    with zipfile.ZipFile(partial, "w") as archive:
        for name in PROGRAMS:
            info = zipfile.ZipInfo(name, date_time=TIME)
            info.external_attr = 0o100755 << 16
            archive.writestr(info, b"#!/bin/sh\necho %s\n" % name.encode())
        for index in range(FILES):
            name, _, random_data = describe(index)
            is_new = version == 2 and index in changed
            info = zipfile.ZipInfo(name, date_time=NEXT_TIME if is_new else TIME)
            info.compress_type = zipfile.ZIP_STORED if random_data else zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            archive.writestr(info, content(index, 2 if is_new else 1, scale, text))
    os.replace(partial, path)


def main():
    folder = sys.argv[1]
    megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 221.0
    os.makedirs(folder, exist_ok=True)
    scale = scale_for(megabytes)
    largest = int(512 * scale) + 1
    text = text_block(random.Random(1), max(16 << 20, 2 * largest))
    for version in (1, 2):
        path = os.path.join(folder, "v%d.zip" % version)
        if not os.path.exists(path):
            write(path, version, scale, text)


if __name__ == "__main__":
    main()
