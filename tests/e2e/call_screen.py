#!/usr/bin/env python3
"""Tells whether the call screen covers a window in a screen grab.

Usage: call_screen.py GRAB.png X0 Y0 X1 Y1 [RRGGBB,...]   (the window, screen pixels)
Prints "call" when nearly every sampled pixel of the window is the call
screen's background (0x0E1220, or one of the colours given), else "app",
with the share that matched.
"""
import sys

from png_read import read_png

png, x0, y0, x1, y1 = sys.argv[1], *map(int, sys.argv[2:6])
w, h, bpp, rows = read_png(png)
wants = [tuple(int(c[i:i + 2], 16) for i in (0, 2, 4)) for c in sys.argv[6].split(",")] if len(sys.argv) > 6 \
    else [(0x0E, 0x12, 0x20)]
total = hit = 0
for y in range(max(y0, 0), min(y1, h), 9):
    r = rows[y]
    for x in range(max(x0, 0), min(x1, w), 9):
        total += 1
        px = (r[x * bpp], r[x * bpp + 1], r[x * bpp + 2])
        if any(all(abs(a - b) <= 4 for a, b in zip(px, want)) for want in wants):
            hit += 1
share = hit / total if total else 0
print(("call" if share > 0.6 else "app") + " %.2f" % share)
