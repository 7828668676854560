"""Microsoft's RIFF palette (also .pal), read only: "RIFF", a size, "PAL ",
then a "data" chunk holding a version, the count and R, G, B, flags per
entry. The flags byte (PC_RESERVED and the like) is not alpha: every entry
is opaque."""

from __future__ import annotations

import struct
from pathlib import Path
from typing import List

from kivtool.formats.palettes.base import MAX_COLORS, Color, PaletteError, PaletteFormat, colors_alone

RIFF_HEADER = struct.Struct("<4sI4s")  # "RIFF", the size of what follows, "PAL "
RIFF_CHUNK = struct.Struct("<4sI")  # chunk name, its size
RIFF_DATA = struct.Struct("<HH")  # version (0x300), colour count


def is_riff(data: bytes) -> bool:
    return data[:4] == b"RIFF" and data[8:12] == b"PAL "


def parse_riff(source: Path, data: bytes) -> List[Color]:
    if len(data) < RIFF_HEADER.size or not is_riff(data):
        raise PaletteError(f"{source}: not a RIFF palette: it does not start with RIFF, a size and PAL")
    at = RIFF_HEADER.size
    end = min(len(data), RIFF_CHUNK.size + RIFF_HEADER.unpack_from(data)[1])
    while at + RIFF_CHUNK.size <= end:
        name, size = RIFF_CHUNK.unpack_from(data, at)
        at += RIFF_CHUNK.size
        if name == b"data":
            if size < RIFF_DATA.size or at + size > len(data):
                raise PaletteError(f"{source}: its RIFF data chunk of {size} bytes is cut short")
            _, count = RIFF_DATA.unpack_from(data, at)
            if not 1 <= count <= MAX_COLORS or RIFF_DATA.size + 4 * count > size:
                raise PaletteError(
                    f"{source}: its RIFF data chunk of {size} bytes cannot hold the {count} colours it counts "
                    f"(a palette holds 1 to {MAX_COLORS})"
                )
            entries = data[at + RIFF_DATA.size : at + RIFF_DATA.size + 4 * count]
            return [(entries[i], entries[i + 1], entries[i + 2], 255) for i in range(0, len(entries), 4)]
        at += size + (size & 1)  # chunks are padded to an even size
    raise PaletteError(f"{source}: a RIFF palette without a data chunk")


FORMAT = PaletteFormat(
    "riff",
    ".pal",
    "read only: Microsoft RIFF palette; its entries are opaque",
    colors_alone(parse_riff),
    None,
    told=is_riff,
    kind="a RIFF palette",
)
