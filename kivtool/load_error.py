"""Why an animation cannot be loaded, as data.

A LoadError holds what was wrong (its kind, one of KINDS) and the fields of
that kind (the palette tried or given, the stored location, the colour
count, the cause the system or the core gave). str() is the command line's
line, worded here from those fields: the file and the cause. Other surfaces
word the same fields their own way (the viewer's `kivtool.view.reasons`),
taking the command line's words (`reason_words`) only where they have none.
"""

from __future__ import annotations

import os

from kivtool.palette_file import OpenedPalette, count_words, refusal, why_not_opened
from kivtool.text import excerpt, quoted

# `kivtool info` imports this: what is imported for typing alone would cost
# it more than its own work.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import Any, Callable, Dict, Tuple, Union

# A path made from text stored in a file is cut to this much in messages.
PATH_CHARACTERS = 300

# What can be wrong with a load, one kind each, with the fields a LoadError
# of that kind holds beside `path` (the animation file). `palette` is the
# palette file as opening it found it (`palette_file.OpenedPalette`: its
# path, how opening it ended, its colour count, what it is instead of a
# file, the system's words).
NOT_READABLE = "not_readable"  # reason: what the path is instead of a regular file
CANNOT_READ = "cannot_read"  # cause: the system's
EMPTY = "empty"
BAD_NAME = "bad_name"  # the path has no UTF-8 form, or holds a NUL
CANNOT_OPEN = "cannot_open"  # the core could not open the file
NO_FRAMES = "no_frames"
NO_COLORS = "no_colors"  # no frame could be rendered
REFUSED = "refused"  # cause: the core's refusal of what the frames would take ("" when it gave none)
SEARCH_FAILED = "search_failed"  # cause: the filesystem error the palette search hit
NO_LOCATION = "no_location"  # the file stores an empty palette location
PALETTE_NOT_FOUND = "palette_not_found"  # location: not under the file's folder or any above it
PALETTE_UNOPENED = "palette_unopened"  # location, palette: the file the search found, which the load cannot open
PALETTE_INVALID = "palette_invalid"  # location, palette (its count), explicit: a colour count the game does not load
PALETTE_GIVEN_UNUSABLE = "palette_given_unusable"  # palette: the file given, refused before the animation is read
PALETTE_GIVEN_UNOPENED = "palette_given_unopened"  # location, palette: the file given, which the load cannot open

# The kinds that are about the palette.
PALETTE_KINDS = (
    NO_LOCATION,
    PALETTE_NOT_FOUND,
    PALETTE_UNOPENED,
    PALETTE_INVALID,
    PALETTE_GIVEN_UNUSABLE,
    PALETTE_GIVEN_UNOPENED,
)


def _shown(opened: OpenedPalette) -> str:
    return excerpt(os.fsdecode(opened.path), PATH_CHARACTERS)


def _unopened(fields: Dict[str, Any]) -> str:
    why = why_not_opened(fields["palette"])
    return f"cannot open palette file {_shown(fields['palette'])}{': ' + why if why else ''} (use --palette)"


def _refusal(fields: Dict[str, Any]) -> str:
    # A bare allocation failure comes from a memory limit set on this
    # process; the core explains its own refusals.
    return fields["cause"] or "the frames it declares need more memory than this process may use"


# The command line's words for each kind, after the animation's name (the
# palette given names itself).
_LINE_WORDS: Dict[str, Callable[[Dict[str, Any]], str]] = {
    NOT_READABLE: lambda f: str(f["reason"]),
    CANNOT_READ: lambda f: f"cannot read: {f['cause']}",
    EMPTY: lambda f: "is empty",
    BAD_NAME: lambda f: "the file name is not valid text",
    CANNOT_OPEN: lambda f: "cannot open",
    NO_FRAMES: lambda f: "holds no frames",
    NO_COLORS: lambda f: "no frame could be rendered",
    REFUSED: lambda f: f"refused: {_refusal(f)}",
    SEARCH_FAILED: lambda f: str(f["cause"]),
    NO_LOCATION: lambda f: "names no palette (its palette location is empty; use --palette)",
    PALETTE_NOT_FOUND: lambda f: (
        f"no palette found: {quoted(f['location'])} is not under the animation's folder "
        "or any folder above it (use --palette)"
    ),
    PALETTE_UNOPENED: _unopened,
    PALETTE_INVALID: lambda f: f"palette file {_shown(f['palette'])} is not usable ({count_words(f['palette'].count)})",
    PALETTE_GIVEN_UNUSABLE: lambda f: refusal(f["palette"]),
    PALETTE_GIVEN_UNOPENED: lambda f: f"cannot open palette file {f['palette'].path!s}",
}

KINDS = tuple(_LINE_WORDS)


def reason_words(kind: str, fields: Dict[str, Any]) -> str:
    """What a load of `kind` found wrong, worded from its fields without
    the animation's name: the command line's words, which another surface
    uses where it has none of its own."""
    return _LINE_WORDS[kind](fields)


class LoadError(Exception):
    """An animation that cannot be used, as data: `kind` says what was
    wrong (one of KINDS), `path` is the animation file and `fields` hold the
    rest, as listed beside each kind. str() is the command line's line: the
    file and the cause, worded from those fields."""

    def __init__(self, kind: str, path: Union[str, Path], **fields: Any) -> None:
        super().__init__(kind, path, fields)
        self.kind = kind
        self.path = path
        self.fields = fields

    def __reduce__(self) -> Tuple[Any, ...]:
        # Rebuilt from its data where it crosses to another process.
        return (_rebuilt, (self.kind, self.path, self.fields))

    @property
    def about_the_palette_given(self) -> bool:
        """What is wrong is the palette given, found before the animation
        is read: the line names the palette instead of the animation."""
        return self.kind == PALETTE_GIVEN_UNUSABLE

    @property
    def reason(self) -> str:
        """What was wrong, in the command line's words, without the
        animation's name (naming the palette given, when it is that)."""
        return reason_words(self.kind, self.fields)

    def __str__(self) -> str:
        return self.reason if self.about_the_palette_given else f"{self.path}: {self.reason}"


def _rebuilt(kind: str, path: Union[str, Path], fields: Dict[str, Any]) -> LoadError:
    return LoadError(kind, path, **fields)
