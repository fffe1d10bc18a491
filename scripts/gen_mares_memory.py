#!/usr/bin/env python3
"""Writes src/computers/DeviceMaresEmuMemory.cpp, the canned memory of the Mares
M2 emulator.

    scripts/gen_mares_memory.py          rewrite the source
    scripts/gen_mares_memory.py --check  exit 1 when the committed source differs

The M2 keeps 50 dive-header slots of 52 bytes from 0x100 and two-byte samples
from 0xB30, every 20 seconds, the samples of all dives one after the other in
slot order. The image holds 41 dives logged on nine trips between April 2006 and
June 2010 (3997 samples); slots 41 to 49 are empty (all FF). Everything is made
from the table below and a seeded random generator, so the output never changes
unless this file does.

Header slot (byte offsets):
    0-1   year, high byte first     7     number of samples
    2     month                     8-9   maximum depth in decimetres
    3     day                       10    water temperature in degrees C
    4     hour                      27-28 tank pressure value (as the M2 stores it)
    5     minute                    other bytes: copied from slot 0 (unused by the agent)
Sample (2 bytes): byte 0 and the low two bits of byte 1 are the depth in
decimetres; bit 2 of byte 1 is flag F_4, bit 3 flag F_8, bits 4-7 an alarm code.
Here F_4 marks the safety stop of deeper dives, alarm 2 a too fast ascent and
alarm 10 with F_8 a deep excursion below 38 m.
"""

import math
import os
import random
import sys

# Slot 0 as the M2 wrote it; the generator must reproduce it exactly.
SLOT0 = ("07D604020005001A0128107080A0201000000C1900000000FE006C"
         "0400040F6E0F6E0F6E0F6E0F6E0F6E0F6E0F6E0F6E0F6E0E00")

SLOTS = 50
SLOT_BYTES = 52
HEADER_ADDRESS = 0x100
SAMPLE_ADDRESS = 0xB30
SAMPLE_SPLIT = 0x22A0  # the sample text is stored as two blocks
SAMPLE_END = 0x2A70
TOTAL_SAMPLES = 3997
FIRST_SAMPLES = 26  # slot 0
LAST_SAMPLES = 136  # slot 40

# (date, time, maximum depth in metres, water temperature) per dive, in slot order.
TRIPS = [
    # Easter 2006, Mediterranean: the first dive with the new computer was a night dive.
    (1024, [("2006-04-02", "00:05", 29.6, 16), ("2006-04-02", "11:20", 18.4, 15),
            ("2006-04-03", "09:45", 24.1, 15), ("2006-04-03", "14:30", 12.7, 16)]),
    # Summer 2006, Red Sea.
    (1008, [("2006-08-12", "08:30", 31.2, 27), ("2006-08-12", "11:50", 17.5, 28),
            ("2006-08-13", "08:15", 27.8, 27), ("2006-08-13", "11:40", 14.2, 28),
            ("2006-08-14", "09:00", 35.6, 26), ("2006-08-14", "14:20", 11.9, 28)]),
    # June 2007, a lake at home.
    (1040, [("2007-06-16", "10:10", 22.3, 11), ("2007-06-17", "10:25", 19.8, 12)]),
    # September 2007, Croatia.
    (992, [("2007-09-08", "09:30", 26.5, 21), ("2007-09-08", "14:05", 15.3, 22),
           ("2007-09-09", "09:20", 33.4, 20), ("2007-09-10", "09:40", 21.7, 21),
           ("2007-09-10", "13:55", 12.6, 22)]),
    # February 2008, Red Sea in winter.
    (1024, [("2008-02-23", "08:45", 28.9, 22), ("2008-02-23", "12:10", 16.4, 23),
            ("2008-02-24", "08:30", 38.6, 22), ("2008-02-24", "11:55", 13.8, 23),
            ("2008-02-25", "09:05", 24.6, 22)]),
    # August 2008, Sardinia.
    (1056, [("2008-08-02", "09:15", 30.7, 23), ("2008-08-03", "09:30", 27.2, 24),
            ("2008-08-03", "15:45", 11.4, 25), ("2008-08-04", "10:00", 19.6, 24)]),
    # May 2009, Malta.
    (1000, [("2009-05-21", "09:40", 34.8, 18), ("2009-05-21", "14:15", 16.9, 19),
            ("2009-05-22", "09:25", 40.3, 18), ("2009-05-23", "10:05", 22.4, 19)]),
    # November 2009, Maldives.
    (1024, [("2009-11-07", "07:50", 29.3, 29), ("2009-11-07", "11:30", 21.6, 29),
            ("2009-11-08", "07:45", 32.5, 28), ("2009-11-08", "11:20", 18.7, 29),
            ("2009-11-09", "08:10", 26.2, 28)]),
    # June 2010, Elba.
    (1032, [("2010-06-27", "09:20", 27.5, 24), ("2010-06-27", "13:50", 14.6, 25),
            ("2010-06-28", "09:10", 36.1, 24), ("2010-06-28", "14:05", 17.3, 25),
            ("2010-06-29", "09:35", 23.8, 24), ("2010-06-29", "14:14", 20.2, 25)]),
]

# Dives with a too fast ascent (alarm 2 on one sample of the ascent).
FAST_ASCENT = {5, 19, 30}


def dives():
    out = []
    for pressure, trip in TRIPS:
        for date, time, depth, temperature in trip:
            out.append(dict(date=date, time=time, depth=int(round(depth * 10)), temperature=temperature,
                            pressure=pressure))
    return out


def sample_counts(table, rng):
    """Dive times: shorter for deeper dives, the total fixed."""
    nominal = [(62 - 0.8 * d["depth"] / 10) * 3 * rng.uniform(0.8, 1.1) for d in table]
    middle = range(1, len(table) - 1)
    budget = TOTAL_SAMPLES - FIRST_SAMPLES - LAST_SAMPLES
    scale = budget / sum(nominal[i] for i in middle)
    counts = [FIRST_SAMPLES] + [int(nominal[i] * scale) for i in middle] + [LAST_SAMPLES]
    i = 1
    while sum(counts) < TOTAL_SAMPLES:
        counts[i] += 1
        i = i % (len(table) - 2) + 1
    assert sum(counts) == TOTAL_SAMPLES and all(40 <= c <= 255 for c in counts[1:])
    return counts


def profile(index, n, max_dm, rng):
    """Samples (depth in dm, alarm, f8, f4): descent, a multilevel bottom,
    ascent at about 9 m/min, a three-minute safety stop at 5 m, surfacing."""
    first = 33 if index == 0 else rng.randint(12, 35)
    depths = [first]
    if index == 0:
        depths.append(first)  # a pause at 3 m to check the gear
    while depths[-1] < max_dm:
        depths.append(min(max_dm, depths[-1] + rng.randint(40, 62)))
    descent = len(depths)

    stop, final = 9, 2
    # Ascent from the end of the bottom to the stop, planned from the bottom's end depth.
    end_bottom = max(80, int(max_dm * rng.uniform(0.35, 0.55)))
    ascent = math.ceil((end_bottom - 50) / 30)
    bottom = n - descent - ascent - stop - final
    if bottom < 1:  # a short dive: straight up after the deepest point
        bottom, end_bottom = 1, max_dm
        ascent = n - descent - bottom - stop - final
    for k in range(bottom):
        trend = max_dm + (end_bottom - max_dm) * (k + 1) / bottom
        depths.append(max(50, min(max_dm - 1, int(trend + rng.randint(-12, 12)))))
    start = depths[-1]
    for k in range(ascent):
        depths.append(int(start + (50 - start) * (k + 1) / ascent))
    depths += [rng.randint(45, 52) for _ in range(stop)]
    depths += [25, rng.randint(3, 10)]
    assert len(depths) == n, (index, len(depths), n)
    assert max(depths) == max_dm

    samples = [[d, 0, False, False] for d in depths]
    first_stop = n - stop - final
    if max_dm >= 300:
        for k in range(first_stop, first_stop + stop):
            samples[k][3] = True
    if index in FAST_ASCENT and ascent >= 2:
        k = first_stop - ascent + 1
        samples[k][0] = max(50, samples[k - 1][0] - 60)
        samples[k][1] = 2
    if max_dm > 380:
        for k in range(descent - 1, descent + 1):
            samples[k][1], samples[k][2] = 10, True
    return samples


def encode_sample(depth, alarm, f8, f4):
    byte1 = (alarm << 4) | (8 if f8 else 0) | (4 if f4 else 0) | ((depth >> 8) & 3)
    return "%02X%02X" % (depth & 0xFF, byte1)


def encode_header(dive, count, max_dm):
    year = int(dive["date"][0:4])
    month, day = int(dive["date"][5:7]), int(dive["date"][8:10])
    hour, minute = int(dive["time"][0:2]), int(dive["time"][3:5])
    text = "%04X%02X%02X%02X%02X00%02X%04X%02X" % (year, month, day, hour, minute, count, max_dm,
                                                    dive["temperature"])
    text += SLOT0[22:54] + "%04X" % dive["pressure"] + SLOT0[58:]
    assert len(text) == 2 * SLOT_BYTES
    return text


def build():
    rng = random.Random(20060402)
    table = dives()
    counts = sample_counts(table, rng)
    slots, samples = [], []
    for i, dive in enumerate(table):
        s = profile(i, counts[i], dive["depth"], rng)
        slots.append(encode_header(dive, counts[i], max(x[0] for x in s)))
        samples += [encode_sample(*x) for x in s]
    assert slots[0] == SLOT0, slots[0]
    assert samples[0] == "2100"
    slots += ["FF" * SLOT_BYTES] * (SLOTS - len(slots))
    spare = (SAMPLE_END - SAMPLE_ADDRESS) // 2 - len(samples)
    samples += ["0000"] * spare
    sample_text = "".join(samples)
    split = 2 * (SAMPLE_SPLIT - SAMPLE_ADDRESS)
    return slots, sample_text[:split], sample_text[split:]


def literal(lines, indent="    "):
    return "\n".join('%s"%s"' % (indent, line) for line in lines)


def chunks(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)]


def render():
    slots, first, second = build()
    header_chars = len(slots) * 2 * SLOT_BYTES + 4
    return f"""// Generated by scripts/gen_mares_memory.py from its dive table; do not edit.
// 41 dives (2006-04-02 00:05 to 2010-06-29 14:14, 3997 samples) in the header
// slots from 0x100, slots 41 to 49 empty, the samples from 0xB30 to 0x2A6F.

#include "computers/DeviceMaresEmuMemory.h"

namespace {{

// 50 slots of 52 bytes, one per line, then four NUL characters.
const char kHeaders[{header_chars + 1}] =
{literal(slots)}
    "\\0\\0\\0\\0";

// Samples from 0xB30.
const char kSamples1[{len(first) + 1}] =
{literal(chunks(first, 128))};

// Samples from 0x22A0.
const char kSamples2[{len(second) + 1}] =
{literal(chunks(second, 128))};

}}  // namespace

const MaresEmuBlock kMaresEmuBlocks[3] = {{
    {{0x{HEADER_ADDRESS:X}, kHeaders, {header_chars}}},
    {{0x{SAMPLE_ADDRESS:X}, kSamples1, {len(first)}}},
    {{0x{SAMPLE_SPLIT:X}, kSamples2, {len(second)}}},
}};
"""


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(root, "src", "computers", "DeviceMaresEmuMemory.cpp")
    text = render()
    if sys.argv[1:] == ["--check"]:
        with open(path) as f:
            same = f.read() == text
        print("up to date" if same else "differs: run scripts/gen_mares_memory.py")
        return 0 if same else 1
    with open(path, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
