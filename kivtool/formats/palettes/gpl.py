"""GIMP palette, text: "GIMP Palette", "Name:", "Columns:", then one
"R G B<tab>name" line per entry. GIMP 2.10 and later may write "Channels:
RGBA" in the header and then an alpha value after R G B on every colour
line; it is read, never written."""

from __future__ import annotations

import re
from pathlib import Path
from typing import List, Sequence

from kivtool.formats.palettes.base import (
    Collector,
    Color,
    PaletteFormat,
    channel_values,
    colors_alone,
    not_opaque,
    text_lines,
)
from kivtool.formats.palettes.swatch import SWATCH_SIDE

GIMP_MAGIC = "GIMP Palette"
GPL_FIELD = re.compile(r"([A-Za-z][\w ]*):(.*)")


def write_gpl(colors: Sequence[Color], name: str, cell: int) -> bytes:
    title = re.sub(r"[\x00-\x1f\x7f]", " ", name)
    lines = [GIMP_MAGIC, f"Name: {title}", f"Columns: {SWATCH_SIDE}", "#"]
    lines += [f"{r:3d} {g:3d} {b:3d}\tindex {i}" for i, (r, g, b, _) in enumerate(colors)]
    return ("\n".join(lines) + "\n").encode("utf-8", "replace")


def parse_gpl(source: Path, data: bytes) -> List[Color]:
    """A GIMP palette; with "Channels: RGBA", the game palette keeps each
    colour's alpha."""
    lines = text_lines(data)
    found = Collector(source)
    if not lines or not lines[0].startswith(GIMP_MAGIC):
        raise found.bad(1, lines[0] if lines else "", f"{GIMP_MAGIC!r}: not a GIMP palette")
    channels = 3
    for number, line in enumerate(lines[1:], start=2):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        field = GPL_FIELD.match(text)
        if field is not None:  # the Name:, Columns: and Channels: fields
            if field.group(1).strip().lower() == "channels" and not found.colors:
                kind = field.group(2).strip().upper()
                if kind not in ("RGB", "RGBA"):
                    raise found.bad(number, line, "'Channels: RGB' or 'Channels: RGBA'")
                channels = len(kind)
            continue
        values = channel_values(text.split(maxsplit=channels), channels)
        if values is None:
            wanted = "R G B A" if channels == 4 else "R G B"
            raise found.bad(number, line, f"a colour: {wanted}, 0 to 255 each, and a name")
        found.add((values[0], values[1], values[2], values[3] if channels == 4 else 255), number)
    return found.colors


FORMAT = PaletteFormat(
    "gpl",
    ".gpl",
    "GIMP palette (also read by Aseprite, Krita, Inkscape); no alpha",
    colors_alone(parse_gpl),
    write_gpl,
    not_opaque,
    told=lambda data: data.startswith(GIMP_MAGIC.encode()),
    kind="a GIMP palette",
)
