#!/usr/bin/env python3
"""Writes small seed archives for fuzzing the extraction: ordinary entries, both
methods, directories, Unix links, odd names (among them what Windows does not take as a
file name) and a Zip64 archive; names in code pages,
with and without the UTF-8 flag and Info-ZIP's Unicode path field; the attributes and
modes of the hosts that give them a meaning, and of others."""
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib


def write(folder, name, entries, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(os.path.join(folder, name), "w", compression) as archive:
        for info_name, data, host, attributes in entries:
            info = zipfile.ZipInfo(info_name, (2021, 6, 15, 10, 20, 30))
            info.create_system = host
            info.external_attr = attributes
            info.compress_type = compression
            archive.writestr(info, data)


class RawEntry(zipfile.ZipInfo):
    """An entry whose stored name is exactly the bytes given, whatever they are."""
    def __init__(self, raw_name, host, attributes, flags=0, extra=b""):
        super().__init__(raw_name.decode("latin-1"), (2021, 6, 15, 10, 20, 30))
        self.raw_name = raw_name
        self.create_system = host
        self.external_attr = attributes
        self.flag_bits = flags
        self.extra = extra

    def _encodeFilenameFlags(self):
        return self.raw_name, self.flag_bits


def unicode_path(stored, utf8, version=1, crc=None):
    data = bytes([version]) + struct.pack("<I", zlib.crc32(stored) if crc is None else crc) + utf8
    return struct.pack("<HH", 0x7075, len(data)) + data


def write_raw(folder, name, entries):
    with zipfile.ZipFile(os.path.join(folder, name), "w", zipfile.ZIP_STORED) as archive:
        for entry, data in entries:
            archive.writestr(entry, data)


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
    gbk = "存档/存档甲.sav".encode("gbk")
    utf8 = "存档/存档甲.sav".encode()
    write_raw(folder, "names-encodings.zip",
              [(RawEntry(gbk, 0, 0x20), b"gbk"),
               (RawEntry("存档/存档乙.sav".encode("gbk"), 0, 0x20), b"gbk, garbled alike"),
               (RawEntry(utf8, 0, 0x20, 0x800), b"flag"),
               (RawEntry("文档/说明.txt".encode(), 3, regular), b"utf-8 without the flag"),
               (RawEntry(b"\x81\\.txt", 0, 0x20), b"a backslash inside a character"),
               (RawEntry(b"a\xc0\xaf..\xc0\xafb", 3, regular), b"an overlong slash"),
               (RawEntry(b"\xed\xa0\x80\xf4\x90\x80\x80", 3, regular), b"surrogate, past U+10FFFF")])
    write_raw(folder, "names-unicode-path.zip",
              [(RawEntry(gbk, 0, 0x20, 0, unicode_path(gbk, utf8)), b"field"),
               (RawEntry(b"x\x90.txt", 0, 0x20, 0, unicode_path(b"x\x90.txt", b"../../escape")), b"climbs"),
               (RawEntry(b"y\x91.txt", 0, 0x20, 0, unicode_path(b"y\x91.txt", "é".encode(), crc=1)), b"crc"),
               (RawEntry(b"z\x92.txt", 0, 0x20, 0, unicode_path(b"z\x92.txt", "é".encode(), 2)), b"version"),
               (RawEntry(b"w\x93.txt", 0, 0x20, 0, unicode_path(b"w\x93.txt", b"\xff\x0a")), b"not utf-8")])
    write_raw(folder, "kinds-by-host.zip",
              [(RawEntry(b"unix-file", 3, (0o100755 << 16) | 0x10), b"dos bit on unix"),
               (RawEntry(b"unix-folder", 3, 0o40755 << 16), b""),
               (RawEntry(b"unix-fifo", 3, 0o10644 << 16), b""),
               (RawEntry(b"unix-setuid", 3, 0o104777 << 16), b"s"),
               (RawEntry(b"ntfs-folder", 10, 0x10), b""),
               (RawEntry(b"vfat-folder", 14, 0x10), b""),
               (RawEntry(b"os2-folder", 6, 0x10), b""),
               (RawEntry(b"amiga-file", 1, 0x10), b"a"),
               (RawEntry(b"ps\\", 0, 0), b""),
               (RawEntry(b"ps\\inner\\file.txt", 0, 0), b"p"),
               (RawEntry(b"..\\..\\up\\", 0, 0), b""),
               (RawEntry(b"link-with-slash/", 3, 0o120777 << 16), b"")])
    write_raw(folder, "names-windows.zip",
              [(RawEntry(b"readme.txt:hidden", 3, regular), b"a stream"),
               (RawEntry(b"C:\\Windows\\x.dll", 0, 0x20), b"a drive"),
               (RawEntry(b"a<b>c|d?e*f\"g", 3, regular), b"forbidden"),
               (RawEntry(b"saves/NUL.sav", 3, regular), b"a device"),
               (RawEntry(b"com1 ./x", 3, regular), b"a device as a folder"),
               (RawEntry("LPT¹".encode(), 3, regular, 0x800), b"a superscript port"),
               (RawEntry(b".../ /x", 3, regular), b"dots and spaces"),
               (RawEntry("c1\u0085.txt".encode(), 3, regular, 0x800), b"a C1 control character")])
    write_raw(folder, "names-long.zip",
              [(RawEntry(b"d/" + b"n" * 255, 3, regular), b"longest"),
               (RawEntry(b"d/" + b"n" * 256, 3, regular), b"past"),
               (RawEntry(("档" * 100).encode(), 3, regular), b"300 bytes")])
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
