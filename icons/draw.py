#!/usr/bin/env python3
"""Draws every image of the program: the eight tray icons, the window and application icons and
the installer icon set. Python 3 standard library only; the output is byte-for-byte repeatable.

    python3 icons/draw.py            writes the images next to this script
    python3 icons/draw.py --check    exits 1 when a committed image differs from a fresh drawing
                                     (compared inflated, so another zlib does not count)

Tray icons (icons/tray/<product>-<status>.png, 44 x 44, 8 bits per channel):
  idle                          greyscale + alpha (colour type 4), the product mark in black
  idle-light                    the same in white, shown instead on dark panels and taskbars
  connecting, recording, error  palette + tRNS (colour type 3), the mark in the product colour
                                and a round badge over pixels 25..41 with a darker rim

Themed icons for the Linux desktop (installed into the hicolor theme by the package):
  48x48.png, quorvane-desktop.svg        the application icon (with 32x32.png, 128x128.png and
                                         128x128@2x.png for 32, 128 and 256 pixels)
  symbolic/<product>-idle-symbolic.svg   the idle mark as a symbolic icon: panels that draw
                                         icons by name recolour it to their own foreground
"""

import math
import struct
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent

# ---------------------------------------------------------------------------------------------
# PNG / ICO / ICNS writers


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def _png(width, height, colour_type, rows, extra_chunks=()):
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    out = [b"\x89PNG\r\n\x1a\n", _chunk(b"IHDR", header)]
    out += [_chunk(kind, data) for kind, data in extra_chunks]
    out += [_chunk(b"IDAT", zlib.compress(raw, 9)), _chunk(b"IEND", b"")]
    return b"".join(out)


def png_rgba(img):
    rows = [[c for px in img.row(y) for c in px] for y in range(img.h)]
    return _png(img.w, img.h, 6, rows)


def png_grey_alpha(img):
    # Every pixel of a greyscale image has r == g == b.
    rows = [[c for (r, _, _, a) in img.row(y) for c in (r, a)] for y in range(img.h)]
    return _png(img.w, img.h, 4, rows)


def png_palette(img):
    palette = Palette(img.pixels)
    rows = [[palette.index(px) for px in img.row(y)] for y in range(img.h)]
    plte = b"".join(bytes(c[:3]) for c in palette.colours)
    trns = bytes(c[3] for c in palette.colours)
    return _png(img.w, img.h, 3, rows, [(b"PLTE", plte), (b"tRNS", trns)])


class Palette:
    """Up to 256 colours; exact when the image has no more, else the most frequent colours and
    every other pixel mapped to its nearest entry."""

    def __init__(self, pixels):
        counts = {}
        for px in pixels:
            counts[px] = counts.get(px, 0) + 1
        ranked = sorted(counts, key=lambda c: (-counts[c], c))
        # Fully transparent pixels share one entry, placed first.
        ranked = [(0, 0, 0, 0)] + [c for c in ranked if c[3] != 0]
        self.colours = ranked[:256]
        self._slot = {c: i for i, c in enumerate(self.colours)}

    def index(self, px):
        if px[3] == 0:
            return 0
        if px in self._slot:
            return self._slot[px]
        best = min(range(len(self.colours)),
                   key=lambda i: sum((a - b) ** 2 for a, b in zip(self.colours[i], px)))
        self._slot[px] = best
        return best


def ico(images):
    """Windows icon file: one 32-bit BGRA DIB with its AND mask per image."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for img in images:
        mask_stride = ((img.w + 31) // 32) * 4
        dib = struct.pack("<IiiHHIIiiII", 40, img.w, img.h * 2, 1, 32, 0, 0, 0, 0, 0, 0)
        pixels, mask = bytearray(), bytearray()
        for y in reversed(range(img.h)):  # bottom-up
            bits = bytearray(mask_stride)
            for x, (r, g, b, a) in enumerate(img.row(y)):
                pixels += bytes((b, g, r, a))
                if a == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        blob = dib + pixels + mask
        side = 0 if img.w >= 256 else img.w
        entries.append(struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def icns(pngs_by_type):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in pngs_by_type)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


# ---------------------------------------------------------------------------------------------
# Drawing: shapes are coverage tests on continuous pixel coordinates, sampled on an n x n grid
# inside each pixel and averaged with premultiplied alpha.


class Image:
    def __init__(self, w, h, pixels):
        self.w, self.h, self.pixels = w, h, pixels

    def row(self, y):
        return self.pixels[y * self.w:(y + 1) * self.w]


def render(size, paint, samples):
    """paint(x, y) -> (r, g, b, a) of one sample, straight alpha, components 0..255."""
    pixels = []
    n2 = samples * samples
    for py in range(size):
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                y = py + (sy + 0.5) / samples
                for sx in range(samples):
                    r, g, b, a = paint(px + (sx + 0.5) / samples, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            if acc[3] == 0:
                pixels.append((0, 0, 0, 0))
                continue
            alpha = acc[3] / n2
            pixels.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
    return Image(size, size, pixels)


def capsule(x, y, cx, top, bottom, radius):
    """A vertical bar with fully rounded ends from y=top to y=bottom."""
    dy = top + radius - y if y < top + radius else (y - (bottom - radius) if y > bottom - radius else 0)
    return (x - cx) ** 2 + max(dy, 0) ** 2 <= radius * radius


def rounded_square(x, y, x0, y0, side, radius):
    dx = max(x0 + radius - x, 0, x - (x0 + side - radius))
    dy = max(y0 + radius - y, 0, y - (y0 + side - radius))
    return x0 <= x <= x0 + side and y0 <= y <= y0 + side and dx * dx + dy * dy <= radius * radius


def hex_rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def darker(rgb, factor=0.72):
    return tuple(round(c * factor) for c in rgb)


# Marks, in a 30-unit square; `unit` pixels per unit, the square's corner at (ox, oy).

WAVE_BARS = (6, 14, 23, 12, 5)  # heights; 3 units wide, centres 5.5 units apart


def wave_mark(x, y, ox, oy, unit):
    u, v = (x - ox) / unit, (y - oy) / unit
    for i, h in enumerate(WAVE_BARS):
        cx = 15 + (i - 2) * 5.5
        if capsule(u, v, cx, 15 - h / 2, 15 + h / 2, 1.5):
            return True
    return False


def half_ring_mark(x, y, ox, oy, unit):
    """A ring with its left half filled in: the half-lit disc of the second product."""
    u, v = (x - ox) / unit - 15, (y - oy) / unit - 15
    d2 = u * u + v * v
    return 10.5 ** 2 <= d2 <= 13.5 ** 2 or (u <= -0.75 and d2 <= 7.5 ** 2)


PRODUCTS = {
    "quorvane": (wave_mark, hex_rgb("#C06CF2")),
    "halvory": (half_ring_mark, hex_rgb("#8B5CF6")),
}

AMBER, RED, WHITE = hex_rgb("#F5A623"), hex_rgb("#FF3B30"), (255, 255, 255)
BADGES = {  # status -> (fill colour, exclamation mark)
    "connecting": (AMBER, False),
    "recording": (RED, False),
    "error": (AMBER, True),
}

TRAY = 44
BADGE_CX = BADGE_CY = 33.5  # covers pixels 25..41 on both axes
BADGE_R, BADGE_RIM, BADGE_GAP = 8.5, 1.5, 1.5
TRANSPARENT = (0, 0, 0, 0)


def tray_icon(product, status, ink=(0, 0, 0)):
    """`ink`: the colour of the mark without a badge (black, or white for dark panels)."""
    mark, colour = PRODUCTS[product]
    badge = BADGES.get(status)

    def paint(x, y):
        if badge:
            fill, exclamation = badge
            d = math.hypot(x - BADGE_CX, y - BADGE_CY)
            if d <= BADGE_R:
                if d > BADGE_R - BADGE_RIM:
                    return darker(fill) + (255,)
                if exclamation and (capsule(x, y, BADGE_CX, 27.6, 35.0, 1.25)
                                    or math.hypot(x - BADGE_CX, y - 38.3) <= 1.35):
                    return WHITE + (255,)
                return fill + (255,)
            if d <= BADGE_R + BADGE_GAP:
                return TRANSPARENT
        if mark(x, y, 2, 2, 40 / 30):
            return (colour if badge else ink) + (255,)
        return TRANSPARENT

    img = render(TRAY, paint, 4)
    return png_palette(img) if badge else png_grey_alpha(img)


# The application icon: the launcher's logo tile (rose gradient at 145 degrees, corner radius
# 18/60) with the white sound wave centred on it.
ROSE_FROM, ROSE_TO = hex_rgb("#E47A9D"), hex_rgb("#C94F7B")


def app_icon(size):
    margin = size / 32
    side = size - 2 * margin
    angle = math.radians(145)
    dx, dy = math.sin(angle), -math.cos(angle)
    length = abs(side * dx) + abs(side * dy)
    unit = side / 60  # the 30-unit wave square sits in the middle of the 60-unit tile

    def paint(x, y):
        if not rounded_square(x, y, margin, margin, side, side * 18 / 60):
            return TRANSPARENT
        if wave_mark(x, y, margin + 15 * unit, margin + 15 * unit, unit):
            return WHITE + (255,)
        t = ((x - size / 2) * dx + (y - size / 2) * dy) / length + 0.5
        t = min(max(t, 0.0), 1.0)
        return tuple(round(a + (b - a) * t) for a, b in zip(ROSE_FROM, ROSE_TO)) + (255,)

    return render(size, paint, 4 if size <= 64 else 2)


# Vector forms of the marks, in the same 30-unit square. Symbolic icons are drawn with rect,
# circle and path elements only: those are what desktops recolour.


def _num(v):
    return f"{v:.4f}".rstrip("0").rstrip(".")


def wave_svg(ox, oy, unit, fill):
    out = []
    for i, h in enumerate(WAVE_BARS):
        cx = 15 + (i - 2) * 5.5
        out.append(f'<rect x="{_num(ox + (cx - 1.5) * unit)}" y="{_num(oy + (15 - h / 2) * unit)}" '
                   f'width="{_num(3 * unit)}" height="{_num(h * unit)}" rx="{_num(1.5 * unit)}" '
                   f'fill="{fill}"/>')
    return out


def half_ring_svg(fill):
    half = math.sqrt(7.5 ** 2 - 0.75 ** 2)
    return [
        f'<path fill="{fill}" fill-rule="evenodd" d="M1.5 15a13.5 13.5 0 1 0 27 0a13.5 13.5 0 1 0 '
        f'-27 0ZM4.5 15a10.5 10.5 0 1 0 21 0a10.5 10.5 0 1 0 -21 0Z"/>',
        f'<path fill="{fill}" d="M14.25 {_num(15 - half)}A7.5 7.5 0 1 0 14.25 {_num(15 + half)}Z"/>',
    ]


def svg(size, view, body, defs=""):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" '
            f'viewBox="0 0 {view} {view}">\n{defs}' + "".join(f"  {e}\n" for e in body)
            + "</svg>\n").encode()


# Grey where a desktop draws the icon as it is; recoloured to the panel's foreground elsewhere.
SYMBOLIC_GREY = "#808080"


def symbolic_icon(product):
    body = wave_svg(0, 0, 1, SYMBOLIC_GREY) if product == "quorvane" else half_ring_svg(SYMBOLIC_GREY)
    return svg(16, 30, body)


def app_icon_svg():
    # The raster drawing's geometry on a 60-unit tile with a 1/32 margin on each side.
    size = 256
    margin = size / 32
    side = size - 2 * margin
    unit = side / 60
    angle = math.radians(145)
    dx, dy = math.sin(angle), -math.cos(angle)
    defs = ('<defs><linearGradient id="rose" gradientUnits="objectBoundingBox" '
            f'x1="{_num(0.5 - dx / 2)}" y1="{_num(0.5 - dy / 2)}" x2="{_num(0.5 + dx / 2)}" '
            f'y2="{_num(0.5 + dy / 2)}"><stop offset="0" stop-color="#E47A9D"/>'
            '<stop offset="1" stop-color="#C94F7B"/></linearGradient></defs>\n')
    body = [f'<rect x="{_num(margin)}" y="{_num(margin)}" width="{_num(side)}" height="{_num(side)}" '
            f'rx="{_num(side * 18 / 60)}" fill="url(#rose)"/>']
    body += wave_svg(margin + 15 * unit, margin + 15 * unit, unit, "#FFFFFF")
    return svg(size, size, body, defs)


# ---------------------------------------------------------------------------------------------


def drawings():
    files = {}
    for product in PRODUCTS:
        for status in ("idle", "connecting", "recording", "error"):
            files[f"tray/{product}-{status}.png"] = tray_icon(product, status)
        files[f"tray/{product}-idle-light.png"] = tray_icon(product, "idle", WHITE)
        files[f"symbolic/{product}-idle-symbolic.svg"] = symbolic_icon(product)

    app = {size: app_icon(size) for size in (16, 24, 32, 48, 64, 128, 256, 512)}
    png = {size: png_rgba(img) for size, img in app.items()}
    files["32x32.png"] = png[32]  # also the window icon
    files["48x48.png"] = png[48]
    files["quorvane-desktop.svg"] = app_icon_svg()
    files["128x128.png"] = png[128]
    files["128x128@2x.png"] = png[256]
    files["icon.ico"] = ico([app[s] for s in (16, 24, 32, 48, 64, 256)])
    files["icon.icns"] = icns([
        (b"icp4", png[16]), (b"icp5", png[32]), (b"icp6", png[64]), (b"ic07", png[128]),
        (b"ic08", png[256]), (b"ic09", png[512]), (b"ic11", png[32]), (b"ic12", png[64]),
        (b"ic13", png[256]), (b"ic14", png[512]),
    ])
    return files


def _png_content(data):
    """A PNG's chunks with the image data inflated: equal for equal images whatever zlib
    version compressed them."""
    out, at, idat = [], 8, b""
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IDAT":
            idat += body
        else:
            out.append((kind, body))
        at += 12 + length
    return out, zlib.decompress(idat) if idat else b""


def _content(name, data):
    if name.endswith(".png"):
        return _png_content(data)
    if name.endswith(".icns"):
        entries, at = [], 8
        while at < len(data):
            kind, (length,) = data[at:at + 4], struct.unpack(">I", data[at + 4:at + 8])
            entries.append((kind, _png_content(data[at + 8:at + length])))
            at += length
        return entries
    return data


def main(argv):
    check = "--check" in argv[1:]
    stale = []
    for name, data in drawings().items():
        path = HERE / name
        if check:
            if not path.exists() or _content(name, path.read_bytes()) != _content(name, data):
                stale.append(name)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    if stale:
        print("out of date: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
