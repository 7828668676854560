"""The game's own palette files: a count, a colour-model field, then R, G,
B, A per entry, opened as the tool opens every palette file
(`kivtool.palette_file`) and written (by `kivtool.palette_convert`) only as a
file that loads back as its colours. They are told by their size (4 + 4 bytes per colour they count),
never named with --as: export reads one, import writes one."""

from __future__ import annotations

import struct
from pathlib import Path
from typing import List, Sequence

from kivtool import _core
from kivtool.formats.palettes.act import is_raw_triples
from kivtool.formats.palettes.base import (
    FORMATS,
    Color,
    PaletteError,
    PaletteFormat,
    all_kept,
    colors_alone,
)
from kivtool.palette_file import (
    MAX_FILE_BYTES,
    OpenedPalette,
    PaletteOutcome,
    count_words,
    loaded_from,
    open_palette,
    refusal,
)

GAME = "game"
GAME_HEADER = struct.Struct("<HH")  # colour count, colour model


def is_sized_as_counted(data: bytes) -> bool:
    """Whether `data` is as long as the game palette its first bytes count."""
    return len(data) >= GAME_HEADER.size and len(data) == GAME_HEADER.size + 4 * GAME_HEADER.unpack_from(data)[0]


def read_game_palette(path: Path) -> List[Color]:
    """The entries the game palette file `path` holds, its own count of
    them (loading pads to 256)."""
    return game_colors(open_palette(path))


def game_palette_colors(path: Path, data: bytes) -> List[Color]:
    """The colours of the game palette file `path`, whose bytes are `data`."""
    return game_colors(loaded_from(path, data[:MAX_FILE_BYTES], len(data)))


def game_colors(opened: OpenedPalette) -> List[Color]:
    """The colours of a game palette file as the core loads them. The core
    reads a count and that many entries and ignores what follows; a palette
    file the game's tools write has exactly that size, so a file of another
    size is some other palette (the old games' raw 768 bytes of RGB triples
    reads as a game palette of a few colours of garbage) and is refused,
    naming what it may be."""
    path = opened.path
    if opened.outcome is PaletteOutcome.invalid_count:
        guess = other_palette(opened.head)
        if guess:
            raise PaletteError(f"{path!s}: not a game palette file ({count_words(opened.count)}); {guess}")
    if not opened.usable:
        raise PaletteError(refusal(opened))
    if not opened.exact:
        guess = other_palette(opened.head)
        raise PaletteError(
            f"{path!s}: not a game palette file: its first bytes give {opened.count} colours, which take "
            f"{len(_core.palette_bytes(opened.own_colors))} bytes, and it has {opened.size}"
            + (f"; {guess}" if guess else "")
        )
    return opened.own_colors


def other_palette(data: bytes) -> str:
    """What a file that is not a game palette may be, as advice."""
    for form in FORMATS.values():
        if form.name != GAME and form.told is not None and form.told(data):
            return f"it is {form.kind}: try --as {form.name}"
    if is_raw_triples(data):
        return f"{len(data)} bytes: raw RGB triples? try --as act, or --as vga6 for 6-bit values"
    return ""


def write_game(colors: Sequence[Color], name: str, cell: int) -> bytes:
    return _core.palette_bytes(colors)


FORMAT = PaletteFormat(
    GAME,
    ".pal",
    "the game's palette file: the count, colour model 0, R, G, B, A",
    colors_alone(game_palette_colors),
    write_game,
    all_kept,
    told=is_sized_as_counted,
    kind="a game palette",
    chosen=False,
)
