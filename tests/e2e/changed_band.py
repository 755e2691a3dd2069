#!/usr/bin/env python3
"""Where two screen grabs differ inside a box.

Usage: changed_band.py A.png B.png X0 Y0 X1 Y1
Prints "N left,top-right,bottom" for the lowest band of rows holding changed
pixels (rows at most 6 apart count as one band), N the changed pixels of the
whole box; "0" when the box is the same in both.
"""
import sys

from png_read import read_png

a, b = sys.argv[1], sys.argv[2]
x0, y0, x1, y1 = map(int, sys.argv[3:7])
wa, ha, pa, ra = read_png(a)
wb, hb, pb, rb = read_png(b)
x1, y1 = min(x1, wa, wb), min(y1, ha, hb)
def px(rows, bpp, x, y):
    return rows[y][x * bpp:x * bpp + 3]
rows = {}
for y in range(y0, y1):
    if pa == pb and ra[y][x0 * pa:x1 * pa] == rb[y][x0 * pb:x1 * pb]:
        continue
    xs = [x for x in range(x0, x1) if px(ra, pa, x, y) != px(rb, pb, x, y)]
    if xs:
        rows[y] = xs
if not rows:
    print(0)
    sys.exit(0)
total = sum(len(xs) for xs in rows.values())
bottom = max(rows)
top = bottom
for y in sorted(rows, reverse=True):
    if top - y > 6:
        break
    top = y
band = [x for y in rows if top <= y <= bottom for x in rows[y]]
print(total, f"{min(band)},{top}-{max(band)},{bottom}")
