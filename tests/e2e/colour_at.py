#!/usr/bin/env python3
"""Finds where a colour lies in a window of a screen grab.

Usage: colour_at.py GRAB.png X0 Y0 X1 Y1 RRGGBB
Prints the centre "X Y" (window pixels) of the pixels of that colour, or
nothing when there are none.
"""
import sys

from png_read import read_png

png, x0, y0, x1, y1 = sys.argv[1], *map(int, sys.argv[2:6])
want = tuple(int(sys.argv[6][i:i + 2], 16) for i in (0, 2, 4))
w, h, bpp, rows = read_png(png)
xs, ys = [], []
for y in range(max(y0, 0), min(y1, h), 2):
    r = rows[y]
    for x in range(max(x0, 0), min(x1, w), 2):
        px = (r[x * bpp], r[x * bpp + 1], r[x * bpp + 2])
        if all(abs(a - b) <= 6 for a, b in zip(px, want)):
            xs.append(x)
            ys.append(y)
if len(xs) > 20:
    print(sum(xs) // len(xs) - x0, sum(ys) // len(ys) - y0)
