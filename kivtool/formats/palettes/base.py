"""What every palette format module shares: the colour, the error, the
entry a module registers (`PaletteFormat`) and the helpers of the text
formats.

A palette is a list of (R, G, B, A) entries, 8 bits each, in index order:
a file's own entries, never the 256 that loading pads to.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from kivtool.palette_file import COLORS_MAX

Color = Tuple[int, int, int, int]
# A parser: (the file, its bytes, the pixel limit of an image) -> (colours, warnings).
Parse = Callable[[Path, bytes, int], Tuple[List[Color], List[str]]]
# A writer: (colours, the palette's name, a swatch's cell side) -> the file's bytes.
Write = Callable[[Sequence[Color], str, int], bytes]

MAX_COLORS = COLORS_MAX
# A palette in a text format is a few kilobytes; more is not one.
MAX_TEXT_BYTES = 1 << 20


class PaletteError(Exception):
    """A palette that cannot be read or written; the text names the file
    and the cause (and the line, for text formats)."""


def all_kept(colors: Sequence[Color]) -> List[int]:
    return []


def not_opaque(colors: Sequence[Color]) -> List[int]:
    return [i for i, color in enumerate(colors) if color[3] != 255]


@dataclass(frozen=True)
class PaletteFormat:
    """One palette format, as its module registers it:

    - `name`: what --as calls it; `extension`: the file name extension
      that says it ("" for none); `summary`: its line in --help;
    - `parse`: (source, data, max_pixels) -> (colours, warnings);
      `write`: (colours, name, cell) -> bytes, None when it is only read;
    - `lost`: the entries whose alpha it cannot keep;
    - `read_limit`: the most bytes a file of it is read of (None: the
      parser checks the size itself);
    - `told`: true when a file's first bytes say it is in this format
      (a header, or the game palette's size), None when nothing does;
      `kind`: what such a file is called ("a GIMP palette");
    - `chosen`: whether --as names it. The game's own palette files are
      told by their content and are what import writes."""

    name: str
    extension: str
    summary: str
    parse: Parse
    write: Optional[Write]
    lost: Callable[[Sequence[Color]], List[int]] = all_kept
    read_limit: Optional[int] = MAX_TEXT_BYTES
    told: Optional[Callable[[bytes], bool]] = None
    kind: str = ""
    chosen: bool = True


# Every palette format by name, in the order of the package's table (which
# fills it when the package is imported): what a format module asks of the
# others, such as the advice naming the format a file seems to be in.
FORMATS: Dict[str, PaletteFormat] = {}


def colors_alone(parse: Callable[[Path, bytes], List[Color]]) -> Parse:
    """A parser of a format that has nothing to warn about."""
    return lambda source, data, max_pixels: (parse(source, data), [])


# --------------------------------------------------------------------------
# Text formats


def text_lines(data: bytes) -> List[str]:
    return data.decode("utf-8", "replace").splitlines()


# A whole number as these files write it: ASCII digits only. str.isdigit
# and int() take other digits too ("²", Arabic-Indic digits), and int()
# refuses texts of thousands of digits with an error of its own.
DIGITS = re.compile(r"[0-9]+")
# More digits than any count or channel needs, however many leading zeros.
MAX_DIGITS = 12


def whole_number(text: str) -> Optional[int]:
    """The value of `text` written in ASCII digits (at most MAX_DIGITS of
    them, leading zeros included), or None."""
    text = text.strip()
    if len(text) > MAX_DIGITS or DIGITS.fullmatch(text) is None:
        return None
    return int(text)


def channel_values(fields: Sequence[str], count: int) -> Optional[List[int]]:
    """`count` whole numbers 0 to 255, or None."""
    if len(fields) < count:
        return None
    values = []
    for text in fields[:count]:
        value = whole_number(text)
        if value is None or value > 255:
            return None
        values.append(value)
    return values


class Collector:
    """Colours as a file's lines give them, refusing one beyond MAX_COLORS."""

    def __init__(self, source: Path) -> None:
        self.source = source
        self.colors: List[Color] = []

    def add(self, color: Color, line: int) -> None:
        if len(self.colors) == MAX_COLORS:
            raise PaletteError(
                f"{self.source}: line {line}: a {MAX_COLORS + 1}th colour; a palette holds at most {MAX_COLORS}"
            )
        self.colors.append(color)

    def bad(self, line: int, text: str, wanted: str) -> PaletteError:
        shown = text.strip()
        shown = shown if len(shown) <= 40 else shown[:40] + "..."
        return PaletteError(f"{self.source}: line {line}: {shown!r} is not {wanted}")
