"""Adobe colour table (Photoshop): 256 R, G, B triples (unused ones zero)
and, when fewer than 256 are used, a trailer of two big-endian 16-bit
numbers: the count and the transparent index (0xFFFF for none). Alpha only
as that one transparent entry.

Its 768 bytes of triples have no header: a .pal of that size may as well be
the old games' 6-bit VGA palette (`vga6`), so neither is guessed."""

from __future__ import annotations

import struct
from pathlib import Path
from typing import List, Sequence

from kivtool.formats.palettes.base import MAX_COLORS, Color, PaletteError, PaletteFormat, colors_alone, not_opaque

ACT_TABLE = 3 * MAX_COLORS
ACT_TRAILER = struct.Struct(">HH")  # colour count, transparent index
ACT_NO_TRANSPARENT = 0xFFFF
# What is said of a file of raw triples, whichever format was tried.
RAW_TRIPLES = "raw R, G, B triples are read with --as act (8-bit values) or --as vga6 (6-bit values, 0 to 63)"


def is_raw_triples(data: bytes) -> bool:
    """Whether `data` has the size of an Adobe colour table."""
    return len(data) in (ACT_TABLE, ACT_TABLE + ACT_TRAILER.size)


def act_transparent(colors: Sequence[Color]) -> int:
    return next((i for i, color in enumerate(colors) if color[3] == 0), ACT_NO_TRANSPARENT)


def act_lost(colors: Sequence[Color]) -> List[int]:
    """All but the transparent entry the trailer names (written only when
    fewer than 256 are used) lose their alpha."""
    kept = act_transparent(colors) if len(colors) < MAX_COLORS else None
    return [i for i in not_opaque(colors) if not (i == kept and colors[i][3] == 0)]


def write_act(colors: Sequence[Color], name: str, cell: int) -> bytes:
    table = bytearray(ACT_TABLE)
    for i, (r, g, b, _) in enumerate(colors):
        table[3 * i : 3 * i + 3] = bytes((r, g, b))
    if len(colors) < MAX_COLORS:
        table += ACT_TRAILER.pack(len(colors), act_transparent(colors))
    return bytes(table)


def parse_act(source: Path, data: bytes) -> List[Color]:
    if not is_raw_triples(data):
        raise PaletteError(
            f"{source}: not an Adobe colour table: one has {ACT_TABLE} or {ACT_TABLE + ACT_TRAILER.size} bytes, "
            f"this file {len(data)}"
        )
    count, transparent = MAX_COLORS, ACT_NO_TRANSPARENT
    if len(data) > ACT_TABLE:
        count, transparent = ACT_TRAILER.unpack_from(data, ACT_TABLE)
        if not 1 <= count <= MAX_COLORS:
            raise PaletteError(f"{source}: its trailer gives {count} colours; a palette holds 1 to {MAX_COLORS}")
    return [(data[3 * i], data[3 * i + 1], data[3 * i + 2], 0 if i == transparent else 255) for i in range(count)]


FORMAT = PaletteFormat(
    "act",
    ".act",
    "Adobe colour table (Photoshop); alpha only as its transparent index",
    colors_alone(parse_act),
    write_act,
    act_lost,
)
