"""One colour per line as hex digits: RRGGBB, or RRGGBBAA on every line
when any entry is not opaque (a "#" before the digits is read too)."""

from __future__ import annotations

import re
from pathlib import Path
from typing import List, Sequence

from kivtool.formats.palettes.base import Collector, Color, PaletteFormat, all_kept, colors_alone, text_lines

HEX_COLOR = re.compile(r"#?([0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})")


def write_hex(colors: Sequence[Color], name: str, cell: int) -> bytes:
    with_alpha = any(color[3] != 255 for color in colors)
    width = 4 if with_alpha else 3
    return "".join(bytes(color[:width]).hex() + "\n" for color in colors).encode("ascii")


def parse_hex(source: Path, data: bytes) -> List[Color]:
    found = Collector(source)
    for number, line in enumerate(text_lines(data), start=1):
        text = line.strip()
        if not text:
            continue
        match = HEX_COLOR.fullmatch(text)
        if match is None:
            raise found.bad(number, line, "a colour: RRGGBB or RRGGBBAA in hex digits")
        value = bytes.fromhex(match.group(1))
        found.add((value[0], value[1], value[2], value[3] if len(value) == 4 else 255), number)
    return found.colors


FORMAT = PaletteFormat(
    "hex",
    ".hex",
    "one RRGGBB line per colour, RRGGBBAA when any is not opaque",
    colors_alone(parse_hex),
    write_hex,
    all_kept,
    kind="a hex palette",
)
