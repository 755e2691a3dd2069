#!/usr/bin/env python3
"""Writes the two notification sounds into assets/sounds/: lk_incoming.wav
(messages and the test notification) and lk_call.wav (an incoming call).

Run from anywhere: python3 tools/make_notify_sounds.py
The output is deterministic, so the committed files only change when this does.
"""

import math
import os
import struct
import wave

RATE = 22050
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "sounds")

BELL = ((1, 1.0), (2.0, 0.3), (3.0, 0.1), (4.2, 0.05))


def render(notes, total):
    """notes: (frequency, start s, length s, gain, decay per s)."""
    n = int(total * RATE)
    buf = [0.0] * n
    for freq, start, length, gain, decay in notes:
        first = int(start * RATE)
        for i in range(int(length * RATE)):
            j = first + i
            if j >= n:
                break
            t = i / RATE
            env = min(1.0, t / 0.005) * math.exp(-decay * t) * min(1.0, (length - t) / 0.02)
            buf[j] += gain * env * sum(a * math.sin(2 * math.pi * freq * k * t) for k, a in BELL)
    peak = max(1e-9, max(abs(x) for x in buf))
    return [x * 0.8 / peak for x in buf]


def write(name, samples):
    with wave.open(os.path.join(OUT, name), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, x)) * 32767)) for x in samples))


def main():
    os.makedirs(OUT, exist_ok=True)
    # A rising three-note chime.
    write("lk_incoming.wav", render([(784, 0.0, 0.5, 0.5, 7), (988, 0.09, 0.5, 0.45, 7), (1175, 0.18, 0.6, 0.4, 6)], 0.8))
    # Two rings of a quick warbling pair, a pause between them.
    ring = []
    for start in (0.0, 1.2):
        for k in range(6):
            ring.append((880 if k % 2 == 0 else 1047, start + k * 0.09, 0.12, 0.5, 10))
    write("lk_call.wav", render(ring, 2.0))


if __name__ == "__main__":
    main()
