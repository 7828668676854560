"""The old games' VGA palette, read only: 768 bytes of R, G, B triples with
6-bit values (0 to 63, the DAC's range), scaled to 0 to 255. It has the
size of an Adobe colour table without trailer: only --as tells the two
apart."""

from __future__ import annotations

from pathlib import Path
from typing import List

import numpy as np

from kivtool.formats.palettes.act import ACT_TABLE
from kivtool.formats.palettes.base import Color, PaletteError, PaletteFormat, colors_alone

VGA6_MAX = 63


def parse_vga6(source: Path, data: bytes) -> List[Color]:
    if len(data) != ACT_TABLE:
        raise PaletteError(f"{source}: not a VGA palette: one has {ACT_TABLE} bytes, this file {len(data)}")
    values = np.frombuffer(data, dtype=np.uint8)
    over = np.flatnonzero(values > VGA6_MAX)
    if over.size:
        at = int(over[0])
        raise PaletteError(
            f"{source}: entry {at // 3} has {int(values[at])}, more than a 6-bit value ({VGA6_MAX}); "
            "8-bit triples are read with --as act"
        )
    # Rounded to the nearest 8-bit value: 0 stays 0 and 63 becomes 255.
    scaled = (values.astype(np.int32) * 255 + VGA6_MAX // 2) // VGA6_MAX
    return [(int(r), int(g), int(b), 255) for r, g, b in scaled.reshape(-1, 3)]


FORMAT = PaletteFormat(
    "vga6", "", "read only: 768 bytes of R, G, B with 6-bit values (old games)", colors_alone(parse_vga6), None
)
