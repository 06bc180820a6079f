#!/usr/bin/env python3
"""Draws the probe pictures of the calibration panels: one still picture and
seven animations of probe movements, with their Qt resource files.

The pictures are simple line drawings made here, so the repository holds no
artwork of anyone else. Run it again after changing a drawing; the outputs are
committed in us/resources/calibration.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 64
BACKGROUND, SKIN, PROBE, ARROW = 0, 1, 2, 3
PALETTE = [(255, 255, 255), (236, 200, 170), (60, 70, 90), (200, 40, 40)]


def blank():
    return [[BACKGROUND] * SIZE for _ in range(SIZE)]


def fill_polygon(img, points, colour):
    ys = [p[1] for p in points]
    for y in range(max(0, int(min(ys))), min(SIZE, int(max(ys)) + 1)):
        xs = []
        for i, (x0, y0) in enumerate(points):
            x1, y1 = points[(i + 1) % len(points)]
            if (y0 <= y < y1) or (y1 <= y < y0):
                xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
        xs.sort()
        for a, b in zip(xs[0::2], xs[1::2]):
            for x in range(max(0, int(math.ceil(a))), min(SIZE, int(b) + 1)):
                img[y][x] = colour


def line(img, a, b, colour, width=1.0):
    steps = int(max(abs(b[0] - a[0]), abs(b[1] - a[1])) * 2) + 1
    for s in range(steps + 1):
        t = s / steps
        x, y = a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])
        r = int(width)
        for dy in range(-r, r + 1):
            for dx in range(-r, r + 1):
                xi, yi = int(round(x + dx)), int(round(y + dy))
                if 0 <= xi < SIZE and 0 <= yi < SIZE and dx * dx + dy * dy <= width * width:
                    img[yi][xi] = colour


def probe(img, cx, cy, angle, width=12.0, height=30.0):
    """A probe seen from the side: a handle narrowing to its head at (cx, cy)."""
    c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))

    def at(u, v):  # u across, v up from the head
        return (cx + u * c + v * s, cy + u * s - v * c)

    fill_polygon(img, [at(-width / 2, 0), at(width / 2, 0), at(width / 3, height), at(-width / 3, height)], PROBE)


def skin(img):
    fill_polygon(img, [(0, 50), (SIZE, 50), (SIZE, SIZE), (0, SIZE)], SKIN)


def arrow(img, a, b):
    line(img, a, b, ARROW)
    angle = math.atan2(b[1] - a[1], b[0] - a[0])
    for turn in (2.6, -2.6):
        line(img, b, (b[0] + 5 * math.cos(angle + turn), b[1] + 5 * math.sin(angle + turn)), ARROW)


def movement(kind, t):
    img = blank()
    phase = math.sin(2 * math.pi * t)
    if kind == "yaw":  # seen from above: the footprint turns about its centre
        a = math.radians(40 * phase)
        dx, dy = 18 * math.cos(a), 18 * math.sin(a)
        line(img, (32 - dx, 32 - dy), (32 + dx, 32 + dy), PROBE, 3.0)
        arrow(img, (14, 10), (50, 10) if phase >= 0 else (14, 10))
        return img
    skin(img)
    if kind == "side":
        probe(img, 32 + 12 * phase, 50, 0)
    elif kind == "side_sweep":
        probe(img, 8 + 48 * t, 50, 0)
    elif kind == "front":
        probe(img, 32, 50, 0, width=6.0)
        arrow(img, (32, 8), (32, 14 + 4 * phase))
    elif kind == "front_sweep":
        probe(img, 32, 50, 0, width=6.0 + 4 * abs(phase))
    elif kind == "pitch":
        probe(img, 32, 50, 30 * phase, width=6.0)
    elif kind == "roll":
        probe(img, 32, 50, 30 * phase)
    arrow(img, (20, 8), (44, 8))
    return img


def finger_probe_left():
    img = blank()
    skin(img)
    probe(img, 36, 50, 0)
    fill_polygon(img, [(8, 26), (30, 30), (30, 36), (8, 34)], SKIN)  # finger against the probe's left side
    return img


def png(img):
    raw = b"".join(b"\x00" + bytes(c for i in row for c in PALETTE[i]) for row in img)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def lzw(pixels, min_size=2):
    """GIF image data: variable-width LZW codes, the table reset when full."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, acc, bits = bytearray(), 0, 0

    def put(code, width):
        nonlocal acc, bits
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8

    def reset():
        return {(i,): i for i in range(clear)}, end + 1, min_size + 1

    table, next_code, width = reset()
    put(clear, width)
    current = ()
    for p in pixels:
        grown = current + (p,)
        if grown in table:
            current = grown
            continue
        put(table[current], width)
        if next_code < 4096:
            table[grown] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            put(clear, width)
            table, next_code, width = reset()
        current = (p,)
    if current:
        put(table[current], width)
    put(end, width)
    if bits:
        out.append(acc & 0xFF)
    blocks = bytearray([min_size])
    for i in range(0, len(out), 255):
        blocks += bytes([len(out[i:i + 255])]) + out[i:i + 255]
    return bytes(blocks + b"\x00")


def gif(frames, delay_cs=12):
    table = b"".join(bytes(c) for c in PALETTE)
    data = b"GIF89a" + struct.pack("<HHBBB", SIZE, SIZE, 0xF1, 0, 0) + table
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for img in frames:
        data += b"\x21\xF9\x04\x00" + struct.pack("<H", delay_cs) + b"\x00\x00"
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0)
        data += lzw([p for row in img for p in row])
    return data + b"\x3B"


def main(folder):
    os.makedirs(folder, exist_ok=True)
    files = {"finger_probe_left": ("finger_probe_left.png", png(finger_probe_left()))}
    for kind in ("side", "pitch", "front_sweep", "front", "roll", "side_sweep", "yaw"):
        frames = [movement(kind, i / 12) for i in range(12)]
        files[kind + "_gif"] = (kind + ".gif", gif(frames))
    for name, (filename, content) in files.items():
        with open(os.path.join(folder, filename), "wb") as f:
            f.write(content)
        with open(os.path.join(folder, name + ".qrc"), "w") as f:
            f.write('<!DOCTYPE RCC>\n<RCC version="1.0">\n<qresource prefix="/US/Calibration">\n'
                    f'<file alias="{name}">{filename}</file>\n</qresource>\n</RCC>\n')


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "us", "resources", "calibration"))
