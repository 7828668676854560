"""The palette formats the tool reads and writes, one module each, in one
table (`TABLE`): the game's own palette files (`game`) and those that pixel
editors exchange (`gpl`, `jasc`, `act`, `hex`, the `png` swatch, and the
read-only `vga6` and `riff`). `palette export`, `palette import` (its
--as, its help, the extension table, the warnings about lost alpha) and
`--from-image` read the table, as does the check of what an output would
replace.

Exports take the palette file's own entries, not the 256 that loading pads
to; `png` and `hex` keep every entry exactly, so an export in either form
imported again gives the same palette file. Imports write a game palette
file: the count, colour model 0, R, G, B, A entries.

A new format is a module defining `FORMAT` (a `PaletteFormat`: its name,
extension, help line, parser, writer, the entries whose alpha it loses, and
how its files are told by content) and one line in `TABLE`.
"""

from __future__ import annotations

from pathlib import Path
from typing import List, Optional, Sequence, Tuple

from kivtool.formats.palettes import act, game, gpl, hex_lines, jasc, riff, swatch, vga6
from kivtool.formats.palettes.base import (
    FORMATS,
    MAX_COLORS,
    MAX_TEXT_BYTES,
    Color,
    PaletteError,
    PaletteFormat,
)
from kivtool.formats.palettes.game import GAME
from kivtool.formats.palettes.swatch import DEFAULT_CELL
from kivtool.memory import DEFAULT_MAX_PIXELS

__all__ = [
    "DEFAULT_CELL",
    "EXTENSIONS",
    "FORMATS",
    "GAME",
    "MAX_COLORS",
    "MAX_TEXT_BYTES",
    "READ",
    "TABLE",
    "WRITTEN",
    "Color",
    "PaletteError",
    "PaletteFormat",
    "alpha_lost",
    "encode",
    "export_format",
    "import_format",
    "kind_of",
    "parse",
    "read_limit",
]

# Every palette format, in the order --help lists them and content tells
# them apart (a .pal file: JASC, then RIFF, then the game's).
TABLE: Tuple[PaletteFormat, ...] = (
    gpl.FORMAT,
    jasc.FORMAT,
    act.FORMAT,
    hex_lines.FORMAT,
    swatch.FORMAT,
    vga6.FORMAT,
    riff.FORMAT,
    game.FORMAT,
)
FORMATS.update((form.name, form) for form in TABLE)

# The formats --as names for import, and those export writes.
READ = [form.name for form in TABLE if form.chosen]
WRITTEN = [form.name for form in TABLE if form.chosen and form.write is not None]
# What an extension says when no --as is given. A .pal to import may be a
# game, JASC or RIFF palette: its content decides.
EXTENSIONS = {FORMATS[name].extension: name for name in WRITTEN if FORMATS[name].extension}


def export_format(out: Path, chosen: Optional[str]) -> str:
    if chosen is not None:
        return chosen
    found = EXTENSIONS.get(out.suffix.lower())
    if found is None:
        raise PaletteError(f"{out}: cannot tell the format from the name; give --as {'|'.join(WRITTEN)}")
    return found


def import_format(source: Path, data: bytes, chosen: Optional[str]) -> str:
    if chosen is not None:
        return chosen
    suffix = source.suffix.lower()
    if suffix == ".pal":
        return pal_format(source, data)
    found = EXTENSIONS.get(suffix)
    if found is None:
        raise PaletteError(f"{source}: cannot tell the format from the name; give --as {'|'.join(READ)}")
    return found


def pal_format(source: Path, data: bytes) -> str:
    """What a .pal file is, by its content: each format of that extension
    that content tells (JASC and RIFF palettes by their headers, a game
    palette by its size), in the table's order. The raw triples of `act`
    and `vga6` have no header: they are refused rather than guessed, since
    the same 768 bytes read as either."""
    told = [form for form in TABLE if form.extension == ".pal" and form.told is not None]
    for form in told:
        assert form.told is not None
        if form.told(data):
            return form.name
    kinds = [form.kind.replace(" palette", "") for form in told]
    raw = f"{len(data)} bytes, " if len(data) == act.ACT_TABLE else ""
    raise PaletteError(f"{source}: {raw}neither {', '.join(kinds[:-1])} nor {kinds[-1]} palette; {act.RAW_TRIPLES}")


def read_limit(form: Optional[str]) -> Optional[int]:
    """The most bytes read of a palette file thought to be in `form`."""
    return FORMATS[form].read_limit if form in FORMATS else MAX_TEXT_BYTES


def parse(source: Path, data: bytes, form: str, max_pixels: int = DEFAULT_MAX_PIXELS) -> Tuple[List[Color], List[str]]:
    """The colours in `data` (the file `source`) in the palette format
    `form`, and the warnings about them."""
    return FORMATS[form].parse(source, data, max_pixels)


def encode(colors: Sequence[Color], form: str, name: str, cell: int = DEFAULT_CELL) -> bytes:
    """`colors` in the palette format `form`; `name` names a GIMP palette,
    `cell` is the side of a swatch's cells."""
    write = FORMATS[form].write
    if write is None:
        raise PaletteError(f"{form} palettes are only read")
    return write(colors, name, cell)


def alpha_lost(colors: Sequence[Color], form: str) -> List[int]:
    """The entries whose alpha `form` cannot keep."""
    return FORMATS[form].lost(colors)


def kind_of(data: bytes) -> Optional[str]:
    """What palette `data`, a whole file, is by its content when it holds
    colours ("a GIMP palette"), None otherwise: the first format whose first
    bytes tell it and that reads it; failing those, a text format no header
    tells (hex). Raw R, G, B triples (act, vga6) are not told, as `palette
    import` does not guess them, nor images (the swatch)."""
    if len(data) > MAX_TEXT_BYTES:
        return None
    told = [form for form in TABLE if form.told is not None and form.told(data)]
    # The swatch, an image, is the one format read without the text limit.
    headless = [form for form in TABLE if form.told is None and form.kind and form.read_limit is not None]
    for form in told or headless:
        try:
            colors, _ = form.parse(Path("-"), data, DEFAULT_MAX_PIXELS)
        except (PaletteError, ValueError, UnicodeError):
            continue
        if colors:
            return form.kind
    return None
