#!/usr/bin/env python3
"""Fails when a file under app/ includes a header of a layer above its own.

  base/         includes only base/
  kit/          base/, kit/ and core/models.h
  core/         anything but kit/ widgets and root/ (kit interfaces listed below)
  feature/      anything but root/; a controller never includes core/state.h
  root/         anything

Usage: check_layers.py APP_DIR
"""
import re
import sys
from pathlib import Path

FEATURES = {"attachments", "calls", "communities", "conversation", "home", "media",
            "music", "radio", "settings", "stickers"}
# Kit headers that are interfaces, not widgets: core adapts AppState to them.
KIT_INTERFACES = {"kit/media_source.h"}
# Controllers see AppState only through their Owner interface.
CONTROLLERS = {"calls/calls", "calls/group_calls", "media/voice", "music/music",
               "communities/flock", "communities/flock_carry", "radio/radio"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/([^"]+)"')


def refusal(layer, module, header):
    folder = header.split("/", 1)[0]
    if layer == "base":
        return None if folder == "base" else "base includes only base/"
    if layer == "kit":
        if folder in ("base", "kit") or header == "core/models.h":
            return None
        return "kit includes only base/, kit/ and core/models.h"
    if folder == "root" and layer != "root":
        return "only root/ includes root/"
    if layer == "core" and folder == "kit" and header not in KIT_INTERFACES:
        return "core never includes kit widgets"
    if module in CONTROLLERS and header == "core/state.h":
        return "a controller reaches AppState through its Owner, never core/state.h"
    if layer not in FEATURES | {"core", "root"}:
        return f"{layer}/ is no known layer"
    return None


def main():
    app = Path(sys.argv[1])
    faults = []
    files = sorted(p for p in app.rglob("*") if p.suffix in (".h", ".cpp"))
    for path in files:
        rel = path.relative_to(app)
        layer = rel.parts[0]
        module = str(rel.with_suffix(""))
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            header = f"{m.group(1)}/{m.group(2)}"
            why = refusal(layer, module, header)
            if why:
                faults.append(f"app/{rel}:{number}: includes {header}: {why}")
    for fault in faults:
        print(fault)
    print(f"{len(files)} files checked, {len(faults)} layer faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
