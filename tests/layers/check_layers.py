#!/usr/bin/env python3
"""Fails when a file under app/ includes a header its layer may not see.

  base/     includes only base/
  kit/      base/, kit/ and core/models.h
  core/     base/, core/, the kit interfaces and the controller headers listed
            below (AppState owns those controllers); never shared/ or a screen
  shared/   base/, kit/, core/ and shared/; never a room
  rooms     base/, kit/, core/, shared/ and the rooms before their own in ROOMS;
            a controller never includes core/state.h
  root/     anything

A folder under app/ that is in none of these fails until it is placed.

Usage: check_layers.py APP_DIR
"""
import re
import sys
from pathlib import Path

LOWER = ("base", "kit", "core", "shared")
# Each room includes only rooms before it.
ROOMS = ("communities", "attachments", "media", "calls", "radio", "accounts", "stickers", "music",
         "settings", "conversation", "home")
# Kit headers that are interfaces, not widgets: core adapts AppState to them.
KIT_INTERFACES = {"kit/media_source.h"}
# The controllers AppState creates and drives; core includes no other room header.
CORE_DRIVES = {"calls/calls.h", "calls/group_calls.h", "calls/group_webrtc.h", "communities/flock.h",
               "communities/secret.h", "media/voice.h", "media/voice_recorder.h", "music/music.h",
               "radio/radio.h", "radio/radio_talv.h"}
# Controllers see AppState only through their Owner interface.
CONTROLLERS = {"calls/calls", "calls/group_calls", "media/voice", "music/music",
               "communities/flock", "communities/flock_carry", "radio/radio"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/([^"]+)"')


def refusal(layer, module, header):
    folder = header.split("/", 1)[0]
    if layer == "root":
        return None
    if folder == "root":
        return "only root/ includes root/"
    if layer == "base":
        return None if folder == "base" else "base includes only base/"
    if layer == "kit":
        if folder in ("base", "kit") or header == "core/models.h":
            return None
        return "kit includes only base/, kit/ and core/models.h"
    if layer == "core":
        if folder in ("base", "core") or header in KIT_INTERFACES or header in CORE_DRIVES:
            return None
        if folder == "kit":
            return "core never includes kit widgets"
        if folder in ROOMS:
            return "core includes of a room only the controllers it drives (CORE_DRIVES)"
        return f"core never includes {folder}/"
    if folder not in LOWER + ROOMS:
        return f"{folder}/ is no known layer"
    if layer == "shared":
        return None if folder in LOWER else "shared/ never includes a room"
    if layer not in ROOMS:
        return f"{layer}/ is no known layer: place it in check_layers.py"
    if module in CONTROLLERS and header == "core/state.h":
        return "a controller reaches AppState through its Owner, never core/state.h"
    if folder in ROOMS and ROOMS.index(folder) > ROOMS.index(layer):
        return f"{layer}/ includes only rooms before it ({folder}/ comes after)"
    return None


def main():
    app = Path(sys.argv[1])
    faults = []
    files = sorted(p for p in app.rglob("*") if p.suffix in (".h", ".cpp"))
    for path in files:
        rel = path.relative_to(app)
        layer = rel.parts[0]
        module = str(rel.with_suffix(""))
        if layer not in LOWER + ROOMS + ("root",):
            faults.append(f"app/{rel}: {layer}/ is no known layer: place it in check_layers.py")
            continue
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
