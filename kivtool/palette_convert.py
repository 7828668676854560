"""The work of `kivtool palette`: a game palette file written in an
editor's palette format, an editor's palette (or the palette of images)
written as a game palette file. The formats are the table of
`kivtool.formats.palettes`."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Tuple

from kivtool import _core
from kivtool.files import NotReadable, read_regular
from kivtool.formats import palettes
from kivtool.formats.palettes import GAME, Color, PaletteError, game
from kivtool.memory import DEFAULT_MAX_PIXELS
from kivtool.overwrite import replace_file
from kivtool.palette_file import open_palette


def export_palette(
    source: Path, out: Path, form: Optional[str], cell: int = palettes.DEFAULT_CELL
) -> Tuple[str, List[int]]:
    """Writes the palette file `source` to `out`; returns the format written
    and the entries whose alpha it could not keep."""
    form = palettes.export_format(out, form)
    same_file(source, out)
    colors = game.read_game_palette(source)
    write_file(out, palettes.encode(colors, form, source.stem, cell))
    return form, palettes.alpha_lost(colors, form)


def same_file(source: Path, out: Path) -> None:
    try:
        same = os.path.exists(out) and os.path.samefile(source, out)
    except OSError:
        same = False
    if same:
        raise PaletteError(f"{out}: is the file being read; name another file to write")


def import_palette(
    source: Path, out: Path, form: Optional[str], max_pixels: int = DEFAULT_MAX_PIXELS
) -> Tuple[str, int, List[str]]:
    """Writes the palette in `source` as the game palette file `out`; returns
    the format read, the number of colours and warnings about the palette
    read."""
    same_file(source, out)
    guessed = form or palettes.EXTENSIONS.get(source.suffix.lower())
    # Only a regular file is read: a pipe would wait, a device can be
    # endless. Every form but the swatch is small.
    try:
        data = read_regular(source, "a palette", palettes.read_limit(guessed))
    except NotReadable as error:
        raise PaletteError(str(error)) from None
    form = palettes.import_format(source, data, form)
    colors, warned = palettes.parse(source, data, form, max_pixels)
    if not colors:
        raise PaletteError(f"{source}: holds no colours; a palette needs 1 to {palettes.MAX_COLORS}")
    write_game_palette(out, colors)
    return form, len(colors), warned


def import_image_palette(
    sources: Sequence[Path],
    out: Path,
    count: int,
    transparent: bool,
    max_pixels: int = DEFAULT_MAX_PIXELS,
    quantize: bool = False,
) -> Tuple[int, Optional[str]]:
    """Writes the palette of the images `sources` as the game palette file
    `out`; returns its number of colours and, when a quantizer chose them,
    the line saying how far the farthest pixel moved. `quantize` rounds
    16-bit samples that are no 8-bit values."""
    from kivtool.image_palette import palette_from_images

    for source in sources:
        same_file(source, out)
    found = palette_from_images(sources, count, transparent, max_pixels, quantize)
    if not found.colors:
        raise PaletteError(f"{sources[0]}: has no painted pixel; a palette needs 1 to {palettes.MAX_COLORS} colours")
    write_game_palette(out, found.colors)
    return len(found.colors), found.report()


def write_game_palette(target: Path, colors: Sequence[Color]) -> None:
    """Writes `colors` as a palette file, replacing `target` only by a file
    that loads back as them."""

    def check(written: str) -> None:
        if open_palette(written).own_colors != [tuple(c) for c in colors]:
            raise PaletteError(f"{target}: not written: the palette file made does not load back as its colours")

    write_file(target, _core.palette_bytes(colors), check)


def write_file(target: Path, contents: bytes, check: Optional[Callable[[str], None]] = None) -> None:
    """Replaces `target` with `contents` as a whole or not at all (after
    `check` has passed on the new file), once what `target` may replace is
    checked (`kivtool.overwrite`)."""
    if os.path.isdir(target):
        raise PaletteError(f"{target}: is a folder; name the file to write")
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        replace_file(target, contents, check)
    except (TypeError, ValueError, UnicodeError):  # the path has no UTF-8 form
        raise PaletteError(f"{target}: the file name is not valid text") from None
    except OSError as error:
        raise PaletteError(f"{target}: cannot write: {error.strerror or error}") from None


__all__ = ["GAME", "export_palette", "import_image_palette", "import_palette", "same_file"]
