#!/usr/bin/env python3
"""Writes the call tones into assets/sounds/: the ring, the ringback and the busy tone.

Run from the repository root: python3 tools/make_call_sounds.py
Deterministic, like make_sounds.py, whose synthesis it reuses.
"""

import os

from make_sounds import BELL, PURE, WARM, note, render, write

# The ring: two bell chords, then a pause; looped.
RING = [note(f, 0.45, start, 0.4, 5, BELL) for start in (0.0, 0.6) for f in (784, 988)]
# The ringback: a soft 440/480 Hz tone, one second on, two off; looped.
RINGBACK = [note(f, 1.0, 0.0, 0.35, 0.4, PURE, attack=0.03) for f in (440, 480)]
# The busy tone: four short 480/620 Hz beats, played once.
BUSY = [note(f, 0.3, 0.5 * i, 0.35, 1.0, WARM, attack=0.01) for i in range(4) for f in (480, 620)]

if __name__ == "__main__":
    write("lk_ring", render(RING, 2.0))
    write("lk_ringback_desktop", render(RINGBACK, 3.0))
    write("lk_busy", render(BUSY, 2.0))
    print("wrote 3 call tones")
