#!/usr/bin/env python3
"""Packs the program's PNG icons into one Windows .ico, each size as PNG.

Usage: MakeIcon.py OUTPUT.ico INPUT.png...
"""
import struct
import sys


def size_of(png):
    # The width and height stand in the IHDR chunk, right after the signature.
    width, height = struct.unpack(">II", png[16:24])
    return width, height


def main():
    output, inputs = sys.argv[1], sys.argv[2:]
    images = []
    for path in inputs:
        with open(path, "rb") as file:
            png = file.read()
        width, height = size_of(png)
        if width <= 256 and height <= 256:
            images.append((width, height, png))
    images.sort()
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    data = b""
    for width, height, png in images:
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    with open(output, "wb") as file:
        file.write(header + entries + data)


main()
