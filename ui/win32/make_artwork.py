#!/usr/bin/env python3
"""Draws the program's artwork and writes it as Windows resource files.

    logo.bmp     160 x 46, 16 colours (4 bits per pixel): the word TAVORIN in
                 blocky letters over two stripes
    tavorin.ico  32 x 32 and 16 x 16, 16 colours: a blue tile with a white T
                 and a red stripe

Only the standard library is used; the file formats are written byte by byte.
Run from anywhere:  python3 ui/win32/make_artwork.py  (writes next to itself).
"""

import os
import struct

# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, DARK_RED, DARK_BLUE, DARK_CYAN, GREY, RED, BLUE, WHITE = 0, 1, 4, 6, 8, 9, 12, 15

# Letters 5 wide and 7 high.
FONT = {
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "V": ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "I": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
}


def canvas(width, height, colour):
    return [[colour] * width for _ in range(height)]


def fill(pixels, x0, y0, x1, y1, colour):
    for y in range(max(y0, 0), min(y1, len(pixels))):
        for x in range(max(x0, 0), min(x1, len(pixels[0]))):
            pixels[y][x] = colour


def draw_text(pixels, text, x, y, scale, colour, shadow=None):
    for letter in text:
        for row, bits in enumerate(FONT[letter]):
            for col, bit in enumerate(bits):
                if bit != "#":
                    continue
                px, py = x + col * scale, y + row * scale
                if shadow is not None:
                    fill(pixels, px + 1, py + 1, px + scale + 1, py + scale + 1, shadow)
                fill(pixels, px, py, px + scale, py + scale, colour)
        x += 6 * scale


def draw_logo():
    width, height = 160, 46
    pixels = canvas(width, height, WHITE)
    scale = 3
    text_width = len("TAVORIN") * 6 * scale - scale
    x = (width - text_width) // 2
    # Shadow first, then the letters over it.
    draw_text(pixels, "TAVORIN", x, 4, scale, DARK_BLUE, shadow=GREY)
    fill(pixels, 6, 31, width - 6, 35, BLUE)
    fill(pixels, 6, 37, width - 6, 39, RED)
    fill(pixels, 6, 41, width - 6, 42, DARK_CYAN)
    return pixels


def draw_icon(size):
    pixels = canvas(size, size, None)  # None: transparent
    edge = max(1, size // 16)
    fill(pixels, edge, edge, size - edge, size - edge, DARK_BLUE)
    # Cut the corners to round the tile a little.
    for cx, cy in ((edge, edge), (size - edge - 1, edge), (edge, size - edge - 1),
                   (size - edge - 1, size - edge - 1)):
        pixels[cy][cx] = None
    bar = max(2, size // 8)
    top = size // 5
    fill(pixels, size // 4, top, size - size // 4, top + bar, WHITE)
    fill(pixels, size // 2 - bar // 2, top, size // 2 - bar // 2 + bar, size - size // 3, WHITE)
    fill(pixels, edge + 1, size - size // 4, size - edge - 1, size - size // 4 + max(1, size // 10),
         RED)
    return pixels


def palette_bytes():
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)


def pack_4bpp(pixels):
    """Rows bottom-up, two pixels a byte, each row padded to 4 bytes."""
    out = bytearray()
    for row in reversed(pixels):
        values = [0 if p is None else p for p in row]
        if len(values) % 2:
            values.append(0)
        line = bytearray((values[i] << 4) | values[i + 1] for i in range(0, len(values), 2))
        while len(line) % 4:
            line.append(0)
        out += line
    return bytes(out)


def pack_mask(pixels):
    """The icon's AND mask: 1 where the pixel is transparent."""
    out = bytearray()
    for row in reversed(pixels):
        line = bytearray((len(row) + 7) // 8)
        for x, p in enumerate(row):
            if p is None:
                line[x // 8] |= 0x80 >> (x % 8)
        while len(line) % 4:
            line.append(0)
        out += line
    return bytes(out)


def info_header(width, height, image_size):
    # BITMAPINFOHEADER: 4 bits per pixel, uncompressed, 16 palette entries.
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, image_size, 2835, 2835, 16, 16)


def bmp_file(pixels):
    width, height = len(pixels[0]), len(pixels)
    data = pack_4bpp(pixels)
    offset = 14 + 40 + 64
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    return header + info_header(width, height, len(data)) + palette_bytes() + data


def ico_file(images):
    entries = []
    for pixels in images:
        size = len(pixels)
        xor = pack_4bpp(pixels)
        mask = pack_mask(pixels)
        # Inside an icon the height counts both masks.
        entries.append(info_header(size, 2 * size, len(xor) + len(mask)) + palette_bytes() + xor +
                       mask)
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for pixels, blob in zip(images, entries):
        size = len(pixels)
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(blob), offset)
        offset += len(blob)
    return out + b"".join(entries)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "logo.bmp"), "wb") as f:
        f.write(bmp_file(draw_logo()))
    with open(os.path.join(here, "tavorin.ico"), "wb") as f:
        f.write(ico_file([draw_icon(32), draw_icon(16)]))


if __name__ == "__main__":
    main()
