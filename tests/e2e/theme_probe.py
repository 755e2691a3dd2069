#!/usr/bin/env python3
"""Samples a screen grab for the theme run.

Usage:
  theme_probe.py count GRAB.png X0 Y0 X1 Y1 RRGGBB
      prints how many pixels of the box have that colour (within 6 a channel)
  theme_probe.py find GRAB.png X0 Y0 X1 Y1 RRGGBB
      prints "X Y" (from the box's corner) of the lowest point whose 9 x 9
      square is all that colour: a spot inside a fill, not on a glyph
  theme_probe.py shown BEFORE.png AFTER.png X0 Y0 X1 Y1
      prints "RRGGBB N": the commonest colour of the pixels that changed from
      BEFORE to AFTER, leaving out those that only a dark barrier dimmed, and
      how many changed
"""
import collections, sys

from png_read import read_png


def px(img, x, y):
    w, h, bpp, rows = img
    r = rows[y]
    return (r[x * bpp], r[x * bpp + 1], r[x * bpp + 2])


def close(a, b, d=6):
    return all(abs(p - q) <= d for p, q in zip(a, b))


BARRIER = 1 - 0x8A / 255  # what the modal barrier (kit/overlay.h) leaves of a pixel


def dimmed(before, after):
    # The barrier darkens every channel by the same factor.
    if max(before) < 24:
        return close(before, after, 8)
    f = [a / b for a, b in zip(after, before) if b >= 24]
    return bool(f) and all(abs(x - BARRIER) < 0.08 for x in f)


def box(img, x0, y0, x1, y1):
    w, h = img[0], img[1]
    return range(max(y0, 0), min(y1, h), 2), range(max(x0, 0), min(x1, w), 2)


if sys.argv[1] == "count":
    img = read_png(sys.argv[2])
    x0, y0, x1, y1 = map(int, sys.argv[3:7])
    want = tuple(int(sys.argv[7][i:i + 2], 16) for i in (0, 2, 4))
    ys, xs = box(img, x0, y0, x1, y1)
    print(sum(1 for y in ys for x in xs if close(px(img, x, y), want)) * 4)
elif sys.argv[1] == "find":
    img = read_png(sys.argv[2])
    x0, y0, x1, y1 = map(int, sys.argv[3:7])
    want = tuple(int(sys.argv[7][i:i + 2], 16) for i in (0, 2, 4))
    for y in range(min(y1, img[1]) - 5, max(y0, 0) + 4, -3):
        for x in range(max(x0, 0) + 4, min(x1, img[0]) - 5, 3):
            if all(close(px(img, x + dx, y + dy), want) for dx in range(-4, 5, 2) for dy in range(-4, 5, 2)):
                print(x - x0, y - y0)
                sys.exit(0)
elif sys.argv[1] == "shown":
    before, after = read_png(sys.argv[2]), read_png(sys.argv[3])
    x0, y0, x1, y1 = map(int, sys.argv[4:8])
    ys, xs = box(after, x0, y0, x1, y1)
    seen = collections.Counter()
    for y in ys:
        for x in xs:
            a, b = px(before, x, y), px(after, x, y)
            if close(a, b, 10) or dimmed(a, b):
                continue
            seen[(b[0] // 4 * 4, b[1] // 4 * 4, b[2] // 4 * 4)] += 1
    if not seen:
        print("none 0")
    else:
        c, n = seen.most_common(1)[0]
        print("%02x%02x%02x %d" % (*c, sum(seen.values()) * 4))
