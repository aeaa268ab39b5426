"""A stand-in page icon, drawn in code, for when the shell's own icon file is not there."""

import struct
import zlib

_SIZES = (16, 32, 48)
_SUPERSAMPLE = 4
_BODY_TOP = (0x2E, 0xC4, 0xB6)  # teal, fading to indigo at the bottom
_BODY_BOTTOM = (0x3D, 0x35, 0x8B)
_PIPS = ((0.3, 0.3), (0.7, 0.3), (0.5, 0.5), (0.3, 0.7), (0.7, 0.7))


def _coverage(u: float, v: float) -> tuple[bool, bool]:
    """(inside the die, inside a pip) at unit coordinates."""
    margin, radius = 0.06, 0.2
    qx = max(abs(u - 0.5) - (0.5 - margin - radius), 0.0)
    qy = max(abs(v - 0.5) - (0.5 - margin - radius), 0.0)
    inside = qx * qx + qy * qy <= radius * radius
    pip = any((u - px) ** 2 + (v - py) ** 2 <= 0.085**2 for px, py in _PIPS)
    return inside, inside and pip


def _pixels(size: int) -> bytes:
    rows = bytearray()
    samples = _SUPERSAMPLE * _SUPERSAMPLE
    for y in range(size):
        rows.append(0)  # PNG filter type: none
        mix = y / max(size - 1, 1)
        body = [round(a + (b - a) * mix) for a, b in zip(_BODY_TOP, _BODY_BOTTOM)]
        for x in range(size):
            solid = white = 0
            for sy in range(_SUPERSAMPLE):
                for sx in range(_SUPERSAMPLE):
                    u = (x + (sx + 0.5) / _SUPERSAMPLE) / size
                    v = (y + (sy + 0.5) / _SUPERSAMPLE) / size
                    inside, pip = _coverage(u, v)
                    solid += inside
                    white += pip
            if solid == 0:
                rows += b"\0\0\0\0"
                continue
            share = white / solid
            colour = [round(c + (255 - c) * share) for c in body]
            rows += bytes(colour) + bytes([round(255 * solid / samples)])
    return bytes(rows)


def _png(size: int) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(_pixels(size), 9)) + chunk(b"IEND", b""))


def favicon_ico() -> bytes:
    """An ICO file holding PNG images of a few sizes."""
    images = [_png(size) for size in _SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, image in zip(_SIZES, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image),
                               offset)
        offset += len(image)
    return directory + entries + b"".join(images)
