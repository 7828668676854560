"""JASC-PAL (Paint Shop Pro, also written by many sprite editors), text:
"JASC-PAL", "0100", the count, then one "R G B" line per entry. No alpha.
Its extension, .pal, is the game's too; the two are told apart by their
first bytes."""

from __future__ import annotations

from pathlib import Path
from typing import List, Sequence

from kivtool.formats.palettes.base import (
    MAX_COLORS,
    Collector,
    Color,
    PaletteError,
    PaletteFormat,
    channel_values,
    colors_alone,
    not_opaque,
    text_lines,
    whole_number,
)

JASC_MAGIC = b"JASC-PAL"


def write_jasc(colors: Sequence[Color], name: str, cell: int) -> bytes:
    lines = [JASC_MAGIC.decode(), "0100", str(len(colors))] + [f"{r} {g} {b}" for r, g, b, _ in colors]
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def parse_jasc(source: Path, data: bytes) -> List[Color]:
    lines = text_lines(data)
    found = Collector(source)
    expected = [JASC_MAGIC.decode(), "0100"]
    for number, wanted in enumerate(expected, start=1):
        if len(lines) < number or lines[number - 1].strip() != wanted:
            raise found.bad(number, lines[number - 1] if len(lines) >= number else "", f"{wanted!r}")
    count_text = lines[2].strip() if len(lines) > 2 else ""
    count = whole_number(count_text)
    if count is None:
        raise found.bad(3, count_text, "the number of colours")
    if count > MAX_COLORS:
        raise PaletteError(f"{source}: line 3: {count} colours; a palette holds at most {MAX_COLORS}")
    for number, line in enumerate(lines[3:], start=4):
        if not line.strip():
            continue
        if len(found.colors) == count:
            raise PaletteError(f"{source}: line {number}: a colour beyond the {count} that line 3 announces")
        fields = line.split()
        values = channel_values(fields, 4 if len(fields) == 4 else 3)
        if values is None or len(fields) > 4:
            raise found.bad(number, line, "a colour: R G B, 0 to 255 each")
        found.add((values[0], values[1], values[2], values[3] if len(values) == 4 else 255), number)
    if len(found.colors) < count:
        raise PaletteError(
            f"{source}: line {len(lines) + 1}: the file ends after {len(found.colors)} of the {count} colours "
            "that line 3 announces"
        )
    return found.colors


FORMAT = PaletteFormat(
    "jasc",
    ".pal",
    "JASC-PAL, Paint Shop Pro's .pal (also Aseprite, Pro Motion); no alpha",
    colors_alone(parse_jasc),
    write_jasc,
    not_opaque,
    told=lambda data: data.startswith(JASC_MAGIC),
    kind="a JASC palette",
)
