#!/usr/bin/env python3
"""Generates the two packages of the extraction benchmark into a folder:

large.zip  about 500 MB in about 5,000 files in nested folders, half text-like and
           compressible, half random; sizes from 1 KB to 512 KB plus two 40 MB files,
           so that memory use can be seen not to follow the size of an entry.
small.zip  20,000 files of 1 to 4 KB in folders eight to twelve levels deep.

The content is pseudo-random with fixed seeds, so every run writes the same packages.
An existing package is kept."""
import os
import random
import sys
import zipfile

WORDS = (b"update install package server client window progress download archive folder "
         b"entry deflate stored central directory record header version system attribute "
         b"buffer stream chunk target source error result callback").split()


def text_block(rng, size):
    words = []
    length = 0
    while length < size:
        word = rng.choice(WORDS)
        words.append(word)
        length += len(word) + 1
    return b" ".join(words)[:size]


def large_entries(rng):
    folders = ["%s/%s" % (top, sub) for top in ("bin", "data", "lib", "res", "share")
               for sub in ("a", "b", "c", "d", "e", "f")]
    folders = [f + "/" + leaf for f in folders for leaf in ("x", "y", "z", "w")] + folders
    for index in range(4998):
        size = int(1024 * (512 ** rng.random()))  # 1 KB to 512 KB, log-uniform
        yield index, "%s/file%04d.%s" % (rng.choice(folders), index,
                                          "txt" if index % 2 else "bin"), size
    for index in (4998, 4999):
        yield index, "big/huge%d.%s" % (index, "txt" if index % 2 else "bin"), 40 << 20


def content(rng, text, index, size):
    if index % 2:
        start = rng.randrange(len(text) - min(size, len(text) - 1))
        body = text[start:start + size]
        while len(body) < size:
            body += text[:size - len(body)]
        return body
    return rng.randbytes(size)


def write_large(path):
    rng = random.Random(500)
    text = text_block(random.Random(1), 8 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for index, name, size in large_entries(rng):
            archive.writestr(name, content(rng, text, index, size))


def write_small(path):
    rng = random.Random(20000)
    text = text_block(random.Random(2), 1 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for index in range(20000):
            depth = 8 + index % 5
            folder = "/".join("level%d_%d" % (level, (index // (20 * (level + 1))) % 4)
                              for level in range(depth))
            size = rng.randint(1024, 4096)
            archive.writestr("%s/f%05d.dat" % (folder, index), content(rng, text, index, size))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for name, writer in (("large.zip", write_large), ("small.zip", write_small)):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            writer(path + ".part")
            os.replace(path + ".part", path)
        print("%s: %.1f MB" % (path, os.path.getsize(path) / 1e6))


if __name__ == "__main__":
    main(sys.argv[1])
