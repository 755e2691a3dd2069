#!/usr/bin/env python3
"""Fails when the larkspur executable maps, at exec, a library that App opens
only on first use (base/engines.h and base/crypto.cpp): the start would pay
for mapping, relocating and binding it before the first window.

The list is the dynamic loader's own, for the built executable and the
libraries beside it (LD_TRACE_LOADED_OBJECTS, what ldd prints).

Usage: check_start_libraries.py LARKSPUR
"""
import os
import re
import subprocess
import sys

# Opened on first use; never needed at exec.
LATER = [
    "libcrypto", "libsodium",  # base/crypto.cpp
    "libheif", "libqrencode", "libZXing", "librlottie",  # liblk_engines.so
    "libgstreamer-1.0", "libgstwebrtc-1.0",  # liblk_gst.so
    "libQt6Bluetooth", "libQt6Positioning",  # liblk_devices.so
    "libQt6Multimedia", "libpulse",  # liblk_media.so
]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    env = dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")
    listing = subprocess.run([sys.argv[1]], env=env, capture_output=True, text=True, check=True).stdout
    names = [line.split()[0] for line in listing.splitlines() if line.strip()]
    if not any(name.startswith("libApp.so") for name in names):
        print("libApp.so is not in the load list:\n" + listing)
        return 1
    mapped = [name for name in names for lib in LATER if re.match(re.escape(lib) + r"[.-]", name)]
    for name in mapped:
        print(f"mapped at exec: {name}")
    return 1 if mapped else 0


if __name__ == "__main__":
    sys.exit(main())
