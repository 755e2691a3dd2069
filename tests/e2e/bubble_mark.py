#!/usr/bin/env python3
"""Names the status mark of the newest own bubble in a screen grab.

Usage: bubble_mark.py GRAB.png X0 Y0 X1 Y1   (the chat pane, screen pixels)
Prints "tick|clock|failed|other|none W H bubble ..." for the lowest strongly
coloured bubble: the cluster right of its time. One tick is wider than high
(9 x 7 px), the clock a ring as high as it is wide, a failure a red disc.
"""
import collections, sys

from png_read import read_png

png, x0, y0, x1, y1 = sys.argv[1], *map(int, sys.argv[2:6])
w, h, bpp, rows = read_png(png)
def px(x, y):
    r = rows[y]
    return (r[x * bpp], r[x * bpp + 1], r[x * bpp + 2])
def sat(c):
    return max(c) - min(c)
# My bubbles are strongly coloured (a gradient: one fill per row).
def row_fill(y):
    c = collections.Counter(px(x, y) for x in range(x0, x1, 2) if sat(px(x, y)) > 60).most_common(1)
    return c[0] if c else (None, 0)
fills = {}
for y in range(y0, y1):
    f, n = row_fill(y)
    if n > 20:
        fills[y] = f
bottom = max(fills)
top = bottom
while top - 1 in fills:
    top -= 1
mid = (top + bottom) // 2
inside = [x for x in range(x0, x1) if px(x, mid) == fills[mid]]
left, right = min(inside), max(inside)
def far(c, f):
    return sum(abs(a - b) for a, b in zip(c, f)) > 90
ink = {(x, y) for y in range(max(top + 3, bottom - 24), bottom - 5) for x in range(right - 60, right - 8) if far(px(x, y), fills[y])}
if not ink:
    print("none"); sys.exit(0)
cols = sorted({x for x, y in ink})
cluster = [cols[-1]]
for x in reversed(cols[:-1]):
    if cluster[-1] - x > 2:
        break
    cluster.append(x)
xs = set(cluster)
pts = [(x, y) for x, y in ink if x in xs]
ys = [y for x, y in pts]
cw, ch = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
red = sum(1 for x, y in pts if px(x, y)[0] > px(x, y)[2] + 60) > len(pts) // 3
shape = "failed" if red else "tick" if ch <= 9 and cw >= ch and cw >= 6 else "clock" if ch >= 10 else "other"
print(shape, cw, ch, f"bubble {left},{top}-{right},{bottom}")
