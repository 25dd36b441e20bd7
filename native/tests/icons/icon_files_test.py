#!/usr/bin/env python3
"""The icon files made at build time, read back with readers of their own formats: every file is
well formed, and every size shows the same drawing as the window icon compiled into the launcher.

usage: icon_files_test.py BUNDLE_ICON_DIR WINDOW_ICON_CPP"""
import re
import shutil
import struct
import subprocess
import sys
import unittest
import zlib

BUNDLE_DIR, WINDOW_ICON_CPP = sys.argv[1], sys.argv[2]


def read(name):
    with open(f"{BUNDLE_DIR}/{name}", "rb") as f:
        return f.read()


def png_pixels(data):
    """(width, height, RGBA rows top to bottom) of an 8-bit RGBA PNG; checks every chunk's CRC."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind}"
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    assert pos == len(data), "bytes after IEND"
    w, h, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 6, 0), header
    raw, stride, rows = zlib.decompress(idat), w * 4, []
    assert len(raw) == h * (stride + 1)
    for y in range(h):
        f, line = raw[y * (stride + 1)], raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)]
        assert f == 0, "the generator writes unfiltered rows"
        rows.append(line)
    return w, h, b"".join(rows)


def ico_images(data):
    """{size: RGBA rows top to bottom} of an icon file of 32-bit DIB images, in file order."""
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    assert (reserved, kind) == (0, 1)
    images = []
    for i in range(count):
        w, h, colours, _, planes, bits, size, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
        n = w or 256
        assert (h or 256, colours, planes, bits) == (n, 0, 1, 32)
        dib = data[offset:offset + size]
        hsize, dw, dh, dplanes, dbits, compression = struct.unpack("<IiiHHI", dib[:20])
        assert (hsize, dw, dh, dplanes, dbits, compression) == (40, n, 2 * n, 1, 32, 0)
        mask_row = (n + 31) // 32 * 4
        assert size == 40 + n * n * 4 + n * mask_row
        bgra = dib[40:40 + n * n * 4]
        rows = [bgra[(n - 1 - y) * n * 4:(n - y) * n * 4] for y in range(n)]
        rgba = bytearray()
        for row in rows:
            for x in range(n):
                b, g, r, a = row[4 * x:4 * x + 4]
                rgba += bytes((r, g, b, a))
        mask = dib[40 + n * n * 4:]
        for y in range(n):
            for x in range(n):
                bit = mask[(n - 1 - y) * mask_row + x // 8] >> (7 - x % 8) & 1
                assert bit == (rgba[(y * n + x) * 4 + 3] == 0), "mask disagrees with alpha"
        images.append((n, bytes(rgba)))
    return images


def window_icon():
    with open(WINDOW_ICON_CPP) as f:
        text = f.read()
    body = text[text.index("pixels[] = {") + len("pixels[] = {"):text.index("};")]
    return bytes(int(v) for v in re.findall(r"\d+", body))


class IconFiles(unittest.TestCase):
    def test_pngs_have_their_sizes(self):
        for name, n in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
            w, h, px = png_pixels(read(name))
            self.assertEqual((w, h, len(px)), (n, n, n * n * 4), name)
            self.assertEqual(px[3], 0, f"{name}: the tile's rounded corner is transparent")
            centre = ((n // 2) * n + n // 2) * 4
            self.assertEqual(px[centre + 3], 255, f"{name}: the tile is opaque")

    def test_icon_group_holds_48_32_16_and_48_is_the_window_icon(self):
        images = ico_images(read("icon.ico"))
        self.assertEqual([n for n, _ in images], [48, 32, 16])
        self.assertEqual(images[0][1], window_icon())
        self.assertEqual(len(window_icon()), 9216)
        _, _, png32 = png_pixels(read("32x32.png"))
        self.assertEqual(images[1][1], png32, "the 32 x 32 image in both files is one drawing")

    @unittest.skipUnless(shutil.which("icotool"), "icoutils not installed")
    def test_icotool_reads_the_icon_group(self):
        out = subprocess.run(["icotool", "-l", f"{BUNDLE_DIR}/icon.ico"], check=True, capture_output=True, text=True)
        sizes = re.findall(r"--width=(\d+) --height=(\d+) --bit-depth=(\d+)", out.stdout)
        self.assertEqual(sizes, [("48", "48", "32"), ("32", "32", "32"), ("16", "16", "32")])

    def test_icns_entries_are_the_pngs(self):
        data = read("icon.icns")
        self.assertEqual(data[:4], b"icns")
        self.assertEqual(struct.unpack(">I", data[4:8])[0], len(data))
        pos, entries = 8, {}
        while pos < len(data):
            kind, length = data[pos:pos + 4].decode(), struct.unpack(">I", data[pos + 4:pos + 8])[0]
            self.assertGreater(length, 8)
            entries[kind] = png_pixels(data[pos + 8:pos + length])
            pos += length
        self.assertEqual(pos, len(data))
        self.assertEqual({k: v[0] for k, v in entries.items()},
                         {"icp4": 16, "icp5": 32, "ic07": 128, "ic08": 256, "ic13": 256})
        self.assertEqual(entries["icp5"], png_pixels(read("32x32.png")))
        self.assertEqual(entries["ic07"], png_pixels(read("128x128.png")))
        self.assertEqual(entries["ic13"], png_pixels(read("128x128@2x.png")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
