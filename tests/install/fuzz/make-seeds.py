#!/usr/bin/env python3
"""Writes small seed archives for fuzzing the extraction: ordinary entries, both
methods, directories, Unix links, odd names and a Zip64 archive."""
import io
import os
import subprocess
import sys
import tempfile
import zipfile


def write(folder, name, entries, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(os.path.join(folder, name), "w", compression) as archive:
        for info_name, data, host, attributes in entries:
            info = zipfile.ZipInfo(info_name, (2021, 6, 15, 10, 20, 30))
            info.create_system = host
            info.external_attr = attributes
            info.compress_type = compression
            archive.writestr(info, data)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    regular = 0o100644 << 16
    write(folder, "plain-deflated.zip",
          [("d/", b"", 3, (0o40755 << 16) | 0x10), ("d/a.txt", b"alpha " * 40, 3, regular),
           ("b.txt", b"beta", 3, regular)])
    write(folder, "plain-stored.zip", [("a", b"1", 3, regular), ("b/c", b"22", 0, 0)],
          zipfile.ZIP_STORED)
    write(folder, "links.zip",
          [("l/link", b"../../../etc", 3, 0o120777 << 16), ("osx", b"/", 19, 0o120777 << 16),
           ("dos", b"x", 0, 0x10)], zipfile.ZIP_STORED)
    write(folder, "names.zip",
          [("../../x", b"x", 3, regular), ("/abs/y", b"y", 3, regular),
           ("a\\..\\..\\z", b"z", 0, 0), ("./", b"", 3, 0x10), ("a//b/./c", b"c", 3, regular)],
          zipfile.ZIP_STORED)
    with tempfile.TemporaryDirectory() as source:
        with open(os.path.join(source, "f.txt"), "wb") as f:
            f.write(b"zip64 " * 100)
        zip64 = os.path.join(os.path.abspath(folder), "zip64-streamed.zip")
        with open(zip64, "wb") as out:
            subprocess.run(["zip", "-q", "-fz", "-", "f.txt"], cwd=source, stdout=out, check=True)
        subprocess.run(["bsdtar", "--format", "zip", "-cf",
                        os.path.join(os.path.abspath(folder), "bsdtar-descriptor.zip"), "f.txt"],
                       cwd=source, check=True)


if __name__ == "__main__":
    main(sys.argv[1])
