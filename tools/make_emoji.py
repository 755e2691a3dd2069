#!/usr/bin/env python3
"""Writes assets/emoji.json from Debian's unicode-data emoji-test.txt.

Keeps the fully-qualified emoji of every group but "Component", without the
skin-tone variants, up to emoji version 14.0 (what Qt 6.4's grapheme rules and
the colour font agree on). An emoji is tonable when the file lists its toned
form (the tone after its first code point, as the app puts it in) as
fully-qualified. Names are lower-cased to plain words.

Usage: tools/make_emoji.py [emoji-test.txt] [out.json]
"""

import json
import os
import re
import sys

SOURCE = "/usr/share/unicode/emoji/emoji-test.txt"
MAX_VERSION = (14, 0)
TONES = [0x1F3FB, 0x1F3FC, 0x1F3FD, 0x1F3FE, 0x1F3FF]
LINE = re.compile(r"^([0-9A-F ]+?)\s*;\s*([a-z-]+)\s*#\s*\S+\s+E(\d+)\.(\d+)\s+(.*)$")


def toned(points, tone):
    rest = points[1:]
    if rest and rest[0] == 0xFE0F:
        rest = rest[1:]
    return (points[0], tone, *rest)


def words(name):
    name = name.lower().replace("\u2019", "").replace("'", "")
    return " ".join(re.findall(r"[\w#*]+", name))


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else SOURCE
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "assets", "emoji.json")

    groups = []  # [name, [(points, name)]]
    qualified = set()
    with open(source, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if line.startswith("# group:"):
                groups.append([line.split(":", 1)[1].strip(), []])
                continue
            m = LINE.match(line)
            if not m or m.group(2) != "fully-qualified":
                continue
            points = tuple(int(p, 16) for p in m.group(1).split())
            qualified.add(points)
            if (int(m.group(3)), int(m.group(4))) > MAX_VERSION:
                continue
            if any(p in TONES for p in points):
                continue
            groups[-1][1].append((points, m.group(5)))

    doc = []
    for name, entries in groups:
        if name == "Component" or not entries:
            continue
        rows = []
        for points, label in entries:
            tonable = all(toned(points, t) in qualified for t in TONES)
            rows.append(["".join(map(chr, points)), words(label), 1 if tonable else 0])
        doc.append({"g": name, "e": rows})

    with open(out, "w", encoding="utf-8") as f:
        f.write("[\n")
        for gi, group in enumerate(doc):
            f.write('{"g": %s, "e": [\n' % json.dumps(group["g"], ensure_ascii=False))
            lines = [json.dumps(row, ensure_ascii=False) for row in group["e"]]
            f.write(",\n".join(lines))
            f.write("\n]}" + ("," if gi + 1 < len(doc) else "") + "\n")
        f.write("]\n")
    total = sum(len(g["e"]) for g in doc)
    tonable = sum(r[2] for g in doc for r in g["e"])
    print(f"{out}: {len(doc)} groups, {total} emoji, {tonable} tonable")


if __name__ == "__main__":
    main()
