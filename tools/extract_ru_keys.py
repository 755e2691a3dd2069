#!/usr/bin/env python3
"""Extracts the key list of the built-in Russian table, and the Russian values
given for some of its rows, from a markdown document into a JSON fixture.

The document holds a bullet list of quoted keys, one per line ('- "text"'),
after the line 'The 975 keys, in the order of the table:', and a table of
given rows ('| "key" | "value" | note |') before it.

Usage: extract_ru_keys.py DOCUMENT.md tests/base/fixtures/ru_keys.json
Run by hand when the key list changes; the fixture is committed.
"""
import json
import re
import sys

LIST_HEAD = "The 975 keys, in the order of the table:"
GIVEN_HEAD = "Telling rows"
ROW = re.compile(r'^\| "(.*?)" \| "(.*?)" \| .*\|$')
ITEM = re.compile(r'^- "(.*)"$')


def main(source, target):
    with open(source, encoding="utf-8") as f:
        lines = f.read().splitlines()
    head = lines.index(LIST_HEAD)
    given_start = max(i for i, l in enumerate(lines[:head]) if l.startswith(GIVEN_HEAD))

    given = []
    for line in lines[given_start:head]:
        m = ROW.match(line)
        if m:
            given.append([m.group(1), m.group(2)])

    keys = []
    for line in lines[head + 1:]:
        if not line.strip():
            if keys:
                break
            continue
        m = ITEM.match(line)
        if not m:
            break
        keys.append(m.group(1))

    if len(keys) != 975 or len(set(keys)) != len(keys):
        sys.exit(f"expected 975 distinct keys, found {len(keys)} ({len(set(keys))} distinct)")
    missing = [k for k, _ in given if k not in keys]
    if missing:
        sys.exit(f"given rows without a key: {missing}")

    with open(target, "w", encoding="utf-8") as f:
        json.dump({"keys": keys, "given": given}, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(f"{len(keys)} keys, {len(given)} given values -> {target}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
