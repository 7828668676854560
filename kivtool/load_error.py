"""Why an animation cannot be loaded, as data.

A LoadError holds what was wrong (its kind, one of KINDS) and the fields of
that kind (the palette tried or given, the stored location, the colour
count, the cause the system or the core gave). str() is the command line's
line, worded here from those fields: the file and the cause. Other surfaces
word the same fields their own way (the viewer's `kivtool.view.reasons`),
taking the command line's words (`reason_words`) only where they have none.
"""

from __future__ import annotations

from kivtool.text import excerpt, quoted

# `kivtool info` imports this: what is imported for typing alone would cost
# it more than its own work.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import Any, Callable, Dict, Tuple, Union

# A path made from text stored in a file is cut to this much in messages.
PATH_CHARACTERS = 300
# The colour counts a palette file may hold for the game to use it.
PALETTE_COLORS = (1, 256)

# What can be wrong with a load, one kind each, with the fields a LoadError
# of that kind holds beside `path` (the animation file).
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
PALETTE_UNOPENED = "palette_unopened"  # palette: the file the search found, which cannot be opened
PALETTE_INVALID = "palette_invalid"  # palette, color_count, colors (the counts allowed): the file is unusable
PALETTE_GIVEN_MISSING = "palette_given_missing"  # palette: the file given does not exist
PALETTE_GIVEN_NOT_READABLE = "palette_given_not_readable"  # palette, reason: the file given is not readable
PALETTE_GIVEN_UNOPENED = "palette_given_unopened"  # palette: the file given, which the core cannot open

# The kinds whose line names the palette given rather than the animation.
_ABOUT_THE_PALETTE = (PALETTE_GIVEN_MISSING, PALETTE_GIVEN_NOT_READABLE)


def _palette_path(fields: Dict[str, Any]) -> str:
    return excerpt(str(fields["palette"]), PATH_CHARACTERS)


def _refusal(fields: Dict[str, Any]) -> str:
    # A bare allocation failure comes from a memory limit set on this
    # process; the core explains its own refusals.
    return fields["cause"] or "the frames it declares need more memory than this process may use"


# The command line's words for each kind, after the file's name.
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
    PALETTE_UNOPENED: lambda f: f"cannot open palette file {_palette_path(f)} (use --palette)",
    PALETTE_INVALID: lambda f: (
        f"palette file {_palette_path(f)} is not usable "
        f"(colour count {f['color_count']}, must be {f['colors'][0]} to {f['colors'][1]})"
    ),
    PALETTE_GIVEN_MISSING: lambda f: "no such palette file",
    PALETTE_GIVEN_NOT_READABLE: lambda f: str(f["reason"]),
    PALETTE_GIVEN_UNOPENED: lambda f: f"cannot open palette file {f['palette']}",
}

KINDS = tuple(_LINE_WORDS)


def reason_words(kind: str, fields: Dict[str, Any]) -> str:
    """What a load of `kind` found wrong, worded from its fields without
    the file's name: the command line's words, which another surface uses
    where it has none of its own."""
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
        return self.kind in _ABOUT_THE_PALETTE

    @property
    def subject(self) -> Union[str, Path]:
        """The file the line names."""
        return self.fields["palette"] if self.about_the_palette_given else self.path

    @property
    def reason(self) -> str:
        """What was wrong, in the command line's words, without the file's name."""
        return reason_words(self.kind, self.fields)

    def __str__(self) -> str:
        return f"{self.subject}: {self.reason}"


def _rebuilt(kind: str, path: Union[str, Path], fields: Dict[str, Any]) -> LoadError:
    return LoadError(kind, path, **fields)
