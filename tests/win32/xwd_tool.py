#!/usr/bin/env python3
"""Reads an X window dump (xwd -root -silent) of a 24- or 32-bit TrueColor
display, as Xvfb gives it, for the desktop test:
  xwd_tool.py png DUMP OUT.png [X Y W H]   write (a part of) it as a PNG
  xwd_tool.py bolt DUMP X Y W H            print "yellow", "green" or "none":
                                           the colour of the bolt in the area
  xwd_tool.py icon DUMP X Y W H            print "X Y", the middle of the blue
                                           square of the icon in the area
"""
import struct
import sys
import zlib


def read(path):
    data = open(path, "rb").read()
    header = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = header[:6]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    ncolors = header[19]
    if bits_per_pixel not in (24, 32):
        raise SystemExit("unsupported dump: %d bits per pixel" % bits_per_pixel)
    offset = header_size + ncolors * 12
    step = bits_per_pixel // 8
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + (y + 1) * bytes_per_line]
        row = []
        for x in range(width):
            p = line[x * step: x * step + step]
            if byte_order == 0:  # LSBFirst: B G R (X)
                row.append((p[2], p[1], p[0]))
            else:
                row.append((p[-3], p[-2], p[-1]))
        rows.append(row)
    return rows


def crop(rows, args):
    if len(args) < 4:
        return rows
    x, y, w, h = (int(a) for a in args[:4])
    return [row[x:x + w] for row in rows[y:y + h]]


def png(rows, out):
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    width, height = len(rows[0]), len(rows)
    with open(out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def bolt(rows):
    yellow = sum(1 for row in rows for (r, g, b) in row if r > 200 and g > 200 and b < 80)
    green = sum(1 for row in rows for (r, g, b) in row if r < 80 and g > 150 and b < 80)
    if yellow > green and yellow > 3:
        return "yellow"
    if green > yellow and green > 3:
        return "green"
    return "none"


def main():
    command, dump = sys.argv[1], sys.argv[2]
    rows = read(dump)
    if command == "png":
        png(crop(rows, sys.argv[4:]), sys.argv[3])
    elif command == "bolt":
        print(bolt(crop(rows, sys.argv[3:])))
    elif command == "icon":
        x0, y0 = int(sys.argv[3]), int(sys.argv[4])
        area = crop(rows, sys.argv[3:])
        points = [(x, y) for y, row in enumerate(area) for x, (r, g, b) in enumerate(row)
                  if r < 40 and g < 40 and b > 200]
        if not points:
            raise SystemExit("no icon")
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        print(x0 + (min(xs) + max(xs)) // 2, y0 + (min(ys) + max(ys)) // 2)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
