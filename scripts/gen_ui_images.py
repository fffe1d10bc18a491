#!/usr/bin/env python3
"""Writes src/ui/sorvane_agent_images.cpp, the four pictures of the dialogs as
PNG byte arrays with their bitmap converters.

    scripts/gen_ui_images.py                 rewrite the source
    scripts/gen_ui_images.py --check         exit 1 when the committed source differs
    scripts/gen_ui_images.py --png FOLDER    also write the four PNG files there, to look at
    scripts/gen_ui_images.py --icon SIZE FILE  only write the agent's icon, SIZE x SIZE pixels, as
                                             PNG (SIZE 8 to 1024), or as SVG with SIZE "scalable"
    scripts/gen_ui_images.py --tray-icon SIZE FILE  the same for the tray icon

The pictures are drawn here from shapes (discs, rings, strokes, polygons) with
4 x 4 supersampling for smooth edges, and encoded as PNG with zlib (level 9,
the Paeth filter on every row), so the output never changes unless this file
(or zlib's deflate) does:

    FBloginbutton_png      145 x 32  RGBA        the Facebook sign-in button with its caption
    full_sorvane_grey_png  200 x 26  RGBA        the service's logo in grey
    icon_about_png         128 x 128 RGBA        the agent's icon: a diver on a yellow ground
    icon_bw_png            128 x 128 grey+alpha  the same icon in black and white
    tray_icon_N_png        N x N     RGBA        the tray icon, drawn for each size a tray asks
                                                 (N 16, 22, 24, 32, 48, 64, 128)

The desktop's application icon is icon_about_png's drawing at any size.
"""

import math
import os
import struct
import sys
import zlib

SUPERSAMPLE = 4


# ---------------------------------------------------------------- drawing

class Canvas:
    """Straight (not premultiplied) RGBA in floats from 0 to 1. Shapes are given
    in drawing units, `scale` pixels each."""

    def __init__(self, width, height, scale=1):
        self.width = width
        self.height = height
        self.scale = scale
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def blend(self, x, y, colour, coverage):
        r, g, b, a = colour
        sa = a * coverage
        if sa <= 0.0:
            return
        p = self.pixels[y * self.width + x]
        da = p[3]
        oa = sa + da * (1.0 - sa)
        for i, c in enumerate((r, g, b)):
            p[i] = (c * sa + p[i] * da * (1.0 - sa)) / oa
        p[3] = oa

    def fill(self, shape, colour):
        """Paints the shape (an object with bounds() and inside(x, y)); colour is
        an (r, g, b, a) tuple or a function of the pixel's (x, y)."""
        if self.scale != 1:
            shape = Scaled(shape, self.scale)
        x0, y0, x1, y1 = shape.bounds()
        x0 = max(0, int(math.floor(x0)))
        y0 = max(0, int(math.floor(y0)))
        x1 = min(self.width, int(math.ceil(x1)))
        y1 = min(self.height, int(math.ceil(y1)))
        step = 1.0 / SUPERSAMPLE
        offsets = [(i + 0.5) * step for i in range(SUPERSAMPLE)]
        total = SUPERSAMPLE * SUPERSAMPLE
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for oy in offsets:
                    for ox in offsets:
                        if shape.inside(x + ox, y + oy):
                            hits += 1
                if hits:
                    c = colour(x, y) if callable(colour) else colour
                    self.blend(x, y, c, hits / total)

    def rgba_bytes(self):
        return [tuple(channel(v) for v in p) for p in self.pixels]


class Scaled:
    def __init__(self, shape, scale):
        self.shape, self.scale = shape, scale

    def bounds(self):
        return tuple(v * self.scale for v in self.shape.bounds())

    def inside(self, x, y):
        return self.shape.inside(x / self.scale, y / self.scale)


class SvgCanvas:
    """The same drawing calls, written as SVG elements."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.elements = []

    def fill(self, shape, colour):
        r, g, b, a = (channel(v) for v in colour)
        paint = "#%02x%02x%02x" % (r, g, b)
        opacity = "" if a == 255 else ' opacity="%s"' % number(a / 255.0)
        self.elements.append(shape.svg(paint) + opacity + "/>")

    def text(self):
        return ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n%s\n</svg>\n'
                % (self.width, self.height, self.width, self.height, "\n".join(self.elements)))


def number(v):
    return ("%.3f" % v).rstrip("0").rstrip(".")


def svg_points(points):
    return " ".join("%s,%s" % (number(x), number(y)) for x, y in points)


def channel(v):
    return max(0, min(255, int(round(v * 255.0))))


def rgb(r, g, b, a=255):
    return (r / 255.0, g / 255.0, b / 255.0, a / 255.0)


class Disc:
    def __init__(self, cx, cy, r):
        self.cx, self.cy, self.r = cx, cy, r

    def bounds(self):
        return (self.cx - self.r, self.cy - self.r, self.cx + self.r, self.cy + self.r)

    def inside(self, x, y):
        return (x - self.cx) ** 2 + (y - self.cy) ** 2 <= self.r * self.r

    def svg(self, paint):
        return '<circle cx="%s" cy="%s" r="%s" fill="%s"' % (number(self.cx), number(self.cy), number(self.r), paint)


class Ring:
    def __init__(self, cx, cy, outer, inner):
        self.cx, self.cy, self.outer, self.inner = cx, cy, outer, inner

    def bounds(self):
        return (self.cx - self.outer, self.cy - self.outer, self.cx + self.outer, self.cy + self.outer)

    def inside(self, x, y):
        d = (x - self.cx) ** 2 + (y - self.cy) ** 2
        return self.inner * self.inner <= d <= self.outer * self.outer

    def svg(self, paint):
        return ('<circle cx="%s" cy="%s" r="%s" fill="none" stroke="%s" stroke-width="%s"'
                % (number(self.cx), number(self.cy), number((self.outer + self.inner) / 2.0), paint,
                   number(self.outer - self.inner)))


class Stroke:
    """A polyline drawn with round ends and joins, `width` thick."""

    def __init__(self, points, width):
        self.points = points
        self.r = width / 2.0

    def bounds(self):
        xs = [p[0] for p in self.points]
        ys = [p[1] for p in self.points]
        return (min(xs) - self.r, min(ys) - self.r, max(xs) + self.r, max(ys) + self.r)

    def inside(self, x, y):
        rr = self.r * self.r
        for (ax, ay), (bx, by) in zip(self.points, self.points[1:] or self.points):
            dx, dy = bx - ax, by - ay
            length = dx * dx + dy * dy
            t = 0.0 if length == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length))
            px, py = ax + t * dx - x, ay + t * dy - y
            if px * px + py * py <= rr:
                return True
        return False

    def svg(self, paint):
        return ('<polyline points="%s" fill="none" stroke="%s" stroke-width="%s" stroke-linecap="round" '
                'stroke-linejoin="round"' % (svg_points(self.points), paint, number(2.0 * self.r)))


class Polygon:
    def __init__(self, points):
        self.points = points

    def bounds(self):
        xs = [p[0] for p in self.points]
        ys = [p[1] for p in self.points]
        return (min(xs), min(ys), max(xs), max(ys))

    def inside(self, x, y):
        result = False
        n = len(self.points)
        for i in range(n):
            ax, ay = self.points[i]
            bx, by = self.points[(i + 1) % n]
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                result = not result
        return result

    def svg(self, paint):
        return '<polygon points="%s" fill="%s"' % (svg_points(self.points), paint)


class RoundedRect:
    def __init__(self, x0, y0, x1, y1, r):
        self.x0, self.y0, self.x1, self.y1, self.r = x0, y0, x1, y1, r

    def bounds(self):
        return (self.x0, self.y0, self.x1, self.y1)

    def inside(self, x, y):
        if not (self.x0 <= x <= self.x1 and self.y0 <= y <= self.y1):
            return False
        cx = min(max(x, self.x0 + self.r), self.x1 - self.r)
        cy = min(max(y, self.y0 + self.r), self.y1 - self.r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= self.r * self.r

    def svg(self, paint):
        return ('<rect x="%s" y="%s" width="%s" height="%s" rx="%s" fill="%s"'
                % (number(self.x0), number(self.y0), number(self.x1 - self.x0), number(self.y1 - self.y0),
                   number(self.r), paint))


class Rect:
    def __init__(self, x0, y0, x1, y1):
        self.x0, self.y0, self.x1, self.y1 = x0, y0, x1, y1

    def bounds(self):
        return (self.x0, self.y0, self.x1, self.y1)

    def inside(self, x, y):
        return self.x0 <= x < self.x1 and self.y0 <= y < self.y1


# ---------------------------------------------------------------- caption font

# A small proportional pixel font: cap height 8, x-height 6, descender 2.
GLYPHS = {
    "L": ["#...", "#...", "#...", "#...", "#...", "#...", "#...", "####"],
    "F": ["#####", "#....", "#....", "####.", "#....", "#....", "#....", "#...."],
    "o": [".....", ".....", ".###.", "#...#", "#...#", "#...#", "#...#", ".###."],
    "g": [".....", ".....", ".####", "#...#", "#...#", "#...#", "#...#", ".####", "....#", ".###."],
    "i": ["#", ".", "#", "#", "#", "#", "#", "#"],
    "n": [".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#", "#...#"],
    "w": [".......", ".......", "#.....#", "#.....#", "#..#..#", "#..#..#", "#.#.#.#", ".#...#."],
    "t": [".#..", ".#..", "####", ".#..", ".#..", ".#..", ".#..", "..##"],
    "h": ["#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", "#...#"],
    "a": [".....", ".....", ".###.", "....#", ".####", "#...#", "#..##", ".##.#"],
    "c": [".....", ".....", ".####", "#....", "#....", "#....", "#....", ".####"],
    "e": [".....", ".....", ".###.", "#...#", "#####", "#....", "#....", ".####"],
    "b": ["#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", "####."],
    "k": ["#...", "#...", "#..#", "#.#.", "##..", "#.#.", "#..#", "#..#"],
    " ": ["...", ] * 8,
}


def text_width(text):
    return sum(len(GLYPHS[c][0]) for c in text) + len(text) - 1


def draw_text(canvas, text, x, top, colour):
    for c in text:
        rows = GLYPHS[c]
        for row, line in enumerate(rows):
            for col, bit in enumerate(line):
                if bit == "#":
                    canvas.fill(Rect(x + col, top + row, x + col + 1, top + row + 1), colour)
        x += len(rows[0]) + 1


# ---------------------------------------------------------------- the pictures

def fb_login_button():
    w, h = 145, 32
    c = Canvas(w, h)
    top, bottom = (76, 105, 172), (50, 78, 140)

    def gradient(x, y):
        t = y / (h - 1)
        return rgb(*(round(a + (b - a) * t) for a, b in zip(top, bottom)))

    c.fill(RoundedRect(0, 0, w, h, 4), rgb(38, 60, 110))
    c.fill(RoundedRect(1, 1, w - 1, h - 1, 3), gradient)
    # The "f": a stem bending to the right at the top, and a crossbar.
    white = rgb(255, 255, 255)
    c.fill(Stroke([(14.0, 28.0), (14.0, 12.0), (14.4, 9.0), (15.8, 6.9), (18.0, 5.6), (20.5, 5.1),
                   (23.0, 5.1)], 4.4), white)
    c.fill(Rect(9.0, 13.8, 21.5, 17.6), white)
    # Divider between the mark and the caption.
    c.fill(Rect(29, 5, 30, h - 5), rgb(38, 60, 110))
    c.fill(Rect(30, 5, 31, h - 5), rgb(100, 128, 190))
    caption = "Log in with Facebook"
    left = 31 + (w - 31 - text_width(caption)) // 2
    draw_text(c, caption, left, 11, white)
    return c


def sorvane_logo():
    w, h = 200, 26
    c = Canvas(w, h)
    grey = rgb(128, 128, 128)
    dark = rgb(104, 104, 104)
    # Letters on a 4 x 6 grid, drawn as strokes.
    letters = {
        "S": [[(4, 1), (3, 0), (1, 0), (0, 1), (0, 2), (1, 3), (3, 3), (4, 4), (4, 5), (3, 6), (1, 6), (0, 5)]],
        "O": [[(1, 0), (3, 0), (4, 1), (4, 5), (3, 6), (1, 6), (0, 5), (0, 1), (1, 0)]],
        "R": [[(0, 6), (0, 0), (3, 0), (4, 1), (4, 2), (3, 3), (0, 3)], [(2, 3), (4, 6)]],
        "V": [[(0, 0), (2, 6), (4, 0)]],
        "A": [[(0, 6), (2, 0), (4, 6)], [(0.75, 4.2), (3.25, 4.2)]],
        "N": [[(0, 6), (0, 0), (4, 6), (4, 0)]],
        "E": [[(4, 0), (0, 0), (0, 6), (4, 6)], [(0, 3), (3, 3)]],
    }
    unit, stroke, advance = 3.0, 3.0, 20.0
    word = "SORVANE"
    mark = 26.0  # the mark's width, then a gap of 8
    total = mark + 8 + advance * (len(word) - 1) + 4 * unit + stroke
    left = (w - total) / 2.0
    # The mark: a porthole with a wave.
    cx, cy = left + 12.0, 13.0
    c.fill(Ring(cx, cy, 11.5, 8.5), dark)
    c.fill(Stroke([(cx - 6.0, cy + 1.0), (cx - 3.0, cy - 2.0), (cx, cy + 1.0), (cx + 3.0, cy + 4.0),
                   (cx + 6.0, cy + 1.0)], 2.4), dark)
    x = left + mark + 8 + stroke / 2.0
    for letter in word:
        for line in letters[letter]:
            c.fill(Stroke([(x + px * unit, 4.0 + py * unit) for px, py in line], stroke), grey)
        x += advance
    return c


def diver_icon(palette, c=None):
    """Drawn on a 128 x 128 grid; another canvas scales it."""
    c = c or Canvas(128, 128)
    c.fill(Disc(64, 64, 62), palette["ground"])
    c.fill(Ring(64, 64, 62, 58.5), palette["rim"])

    def at(points):  # the diver sits a little below the middle, the bubbles above him
        return [(x, y + 8) for x, y in points]

    # Bubbles rising from the regulator.
    for (bx, by, r) in ((33, 37, 4.5), (27, 25, 3.5), (34, 15, 2.8)):
        c.fill(Ring(bx, by + 8, r, r - 1.6), palette["bubble"])
    # Tank on the back, then the body swimming to the left.
    c.fill(Stroke(at([(50, 49), (80, 57)]), 11), palette["line"])
    c.fill(Stroke(at([(50, 49), (80, 57)]), 6.5), palette["tank"])
    c.fill(Stroke(at([(47, 61), (84, 70)]), 18), palette["diver"])
    c.fill(Disc(36, 53 + 8, 10), palette["diver"])
    c.fill(RoundedRect(26, 48 + 8, 36, 56 + 8, 2.5), palette["mask"])
    c.fill(Stroke(at([(44, 65), (26, 74)]), 7), palette["diver"])
    # Legs and fins.
    c.fill(Stroke(at([(82, 66), (101, 59)]), 10), palette["diver"])
    c.fill(Stroke(at([(82, 72), (102, 77)]), 10), palette["diver"])
    c.fill(Polygon(at([(98, 54), (119, 43), (115, 58), (103, 64)])), palette["fin"])
    c.fill(Polygon(at([(99, 72), (106, 82), (116, 93), (120, 80)])), palette["fin"])
    return c


def tray_icon(size, c=None):
    """The tray's icon: the diver-down flag, a red square crossed by a white
    diagonal, drawn for each size on whole pixels, so that it stays a clear
    shape at a panel's 16, 22 or 24 pixels. The stripe's round ends are the
    square's round corners."""
    c = c or Canvas(size, size)
    margin = max(1, round(size / 16.0))
    stripe = size * 0.24
    r = stripe / 2.0
    c.fill(RoundedRect(margin, margin, size - margin, size - margin, r), TRAY_RED)
    c.fill(Stroke([(margin + r, margin + r), (size - margin - r, size - margin - r)], stripe), TRAY_WHITE)
    return c


TRAY_RED = rgb(214, 40, 40)
TRAY_WHITE = rgb(255, 255, 255)
TRAY_SIZES = (16, 22, 24, 32, 48, 64, 128)


COLOUR_ICON = {
    "ground": rgb(255, 204, 0),
    "rim": rgb(214, 140, 0),
    "bubble": rgb(255, 255, 255),
    "line": rgb(22, 48, 86),
    "tank": rgb(196, 204, 214),
    "diver": rgb(22, 48, 86),
    "mask": rgb(120, 200, 235),
    "fin": rgb(0, 120, 180),
}

BW_ICON = {
    "ground": rgb(255, 255, 255),
    "rim": rgb(0, 0, 0),
    "bubble": rgb(0, 0, 0),
    "line": rgb(0, 0, 0),
    "tank": rgb(255, 255, 255),
    "diver": rgb(0, 0, 0),
    "mask": rgb(255, 255, 255),
    "fin": rgb(0, 0, 0),
}


# ---------------------------------------------------------------- PNG

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png(width, height, samples, grey):
    """samples: one (r, g, b, a) tuple per pixel; grey writes grey+alpha."""
    channels = 2 if grey else 4
    raw = bytearray()
    previous = bytes(width * channels)
    for y in range(height):
        row = bytearray()
        for r, g, b, a in samples[y * width:(y + 1) * width]:
            row += bytes((r, a)) if grey else bytes((r, g, b, a))
        raw.append(4)  # Paeth
        for i, v in enumerate(row):
            left = row[i - channels] if i >= channels else 0
            upleft = previous[i - channels] if i >= channels else 0
            raw.append((v - paeth(left, previous[i], upleft)) & 0xFF)
        previous = bytes(row)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 4 if grey else 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def encode(canvas, grey=False):
    samples = canvas.rgba_bytes()
    if grey:
        samples = [(round((r + g + b) / 3), 0, 0, a) for r, g, b, a in samples]
    return png(canvas.width, canvas.height, samples, grey)


PICTURES = [
    ("FBloginbutton_png", lambda: encode(fb_login_button())),
    ("full_sorvane_grey_png", lambda: encode(sorvane_logo())),
    ("icon_about_png", lambda: encode(diver_icon(COLOUR_ICON))),
    ("icon_bw_png", lambda: encode(diver_icon(BW_ICON), grey=True)),
] + [("tray_icon_%d_png" % size, (lambda size=size: encode(tray_icon(size)))) for size in TRAY_SIZES]


# ---------------------------------------------------------------- C++

def array_text(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + " ".join("0x%02x," % b for b in data[i:i + 16]))
    return "\n".join(lines)


def render(pictures):
    parts = ["""// Generated by scripts/gen_ui_images.py from its drawings; do not edit.
// The dialogs' pictures as PNG files, and one shared bitmap of each.

#include "ui/sorvane_agent_images.h"

#include <wx/image.h>
#include <wx/mstream.h>

namespace {

void addPngHandler() {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
}

}  // namespace
"""]
    for name, data in pictures:
        parts.append(f"""
const unsigned char {name}[{len(data)}] = {{
{array_text(data)}
}};
const std::size_t {name}_size = sizeof({name});

wxBitmap* {name}_to_wx_bitmap() {{
    addPngHandler();
    static wxMemoryInputStream memIStream({name}, sizeof({name}));
    static wxImage image(memIStream, wxBITMAP_TYPE_PNG, -1);
    static wxBitmap bmp(image);
    return &bmp;
}}
""")
    parts.append("""
const TrayIconPicture tray_icon_pngs[] = {
%s
};
const std::size_t tray_icon_pngs_count = sizeof(tray_icon_pngs) / sizeof(tray_icon_pngs[0]);
""" % "\n".join("    {%d, tray_icon_%d_png, sizeof(tray_icon_%d_png)}," % (s, s, s) for s in TRAY_SIZES))
    return "".join(parts)


def write_icon(size, path):
    """The application icon for the desktop's icon theme."""
    if size == "scalable":
        data = diver_icon(COLOUR_ICON, SvgCanvas(128, 128)).text().encode()
    else:
        pixels = int(size)
        data = encode(diver_icon(COLOUR_ICON, Canvas(pixels, pixels, pixels / 128.0)))
    with open(path, "wb") as f:
        f.write(data)


def write_tray_icon(size, path):
    """The tray icon for the desktop's icon theme, found by its name."""
    if size == "scalable":
        data = tray_icon(24, SvgCanvas(24, 24)).text().encode()
    else:
        data = encode(tray_icon(int(size)))
    with open(path, "wb") as f:
        f.write(data)


def usage():
    print(__doc__.strip().splitlines()[0], file=sys.stderr)
    print("usage: gen_ui_images.py [--check | --png FOLDER | --icon SIZE FILE | --tray-icon SIZE FILE]",
          file=sys.stderr)
    return 2


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(root, "src", "ui", "sorvane_agent_images.cpp")
    args = sys.argv[1:]
    if len(args) == 3 and args[0] in ("--icon", "--tray-icon"):
        size = args[1]
        if size != "scalable" and not (size.isdigit() and 8 <= int(size) <= 1024):
            return usage()
        (write_icon if args[0] == "--icon" else write_tray_icon)(size, args[2])
        return 0
    if args not in ([], ["--check"]) and not (len(args) == 2 and args[0] == "--png"):
        return usage()
    pictures = [(name, draw()) for name, draw in PICTURES]
    text = render(pictures)
    if args == ["--check"]:
        try:
            with open(path) as f:
                same = f.read() == text
        except OSError:
            same = False
        print("up to date" if same else "differs: run scripts/gen_ui_images.py")
        return 0 if same else 1
    with open(path, "w") as f:
        f.write(text)
    if args:
        os.makedirs(args[1], exist_ok=True)
        for name, data in pictures:
            with open(os.path.join(args[1], name[:-len("_png")] + ".png"), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
