"""Why the viewer does not show a file or refuses a request, as data.

A `Reason` is a kind and its fields; the page's sentence is worded from
them here and nowhere else. The page gets all three: the sentence
(`reason`), the kind (`reason_kind`) and the fields (`reason_fields`). A
load that fails (`kivtool.load_error.LoadError`) comes in as its own kind
with the fields the page may see: never the colour count of the file the
palette location led to, which is the first bytes of whatever file that is.
Where the page has no words of its own for a load's kind, it says what the
command line says after the file's name (`load_error.reason_words`); where
the command line gives advice (`--palette`), the page gives its own.
"""

from __future__ import annotations

import os
import stat
from typing import Any, Callable, Dict, Optional

from kivtool import load_error
from kivtool.load_error import LoadError
from kivtool.text import excerpt, quoted

# What the viewer finds wrong besides a failed load (whose kinds are
# load_error.KINDS), each with its fields.
# A load's kinds the viewer also finds itself.
EMPTY = load_error.EMPTY  # from the file's size
CANNOT_READ = load_error.CANNOT_READ  # cause: the system's, when the file cannot even be looked at
FOLDER = "folder"
PIPE = "pipe"
DEVICE = "device"
SOCKET = "socket"
NOT_REGULAR = "not_regular"
HARD_LINKS = "hard_links"  # count: the file's names on disk
TOO_LARGE_ON_DISK = "too_large_on_disk"  # size, limit: bytes
CANNOT_BE_READ = "cannot_be_read"  # cause: the system's
LINK_OUT_OF_ROOT = "link_out_of_root"
TOO_MANY_PIXELS = "too_many_pixels"  # pixels, limit: bytes of RGBA
NAME_NOT_UTF8 = "name_not_utf8"
PALETTE_CANNOT_BE_READ = "palette_cannot_be_read"  # palette, cause
PALETTE_OUTSIDE_ROOT = "palette_outside_root"  # palette: not a game palette, outside the root folder
NOT_GAME_PALETTE = "not_game_palette"
# A request refused (a save, mostly), each naming the file it is about.
OF_FILE = "of_file"  # path, because: a Reason about that file
CHANGED_SINCE_LOADED = "changed_since_loaded"  # path
CHANGED_ON_DISK = "changed_on_disk"  # path
NOT_HELD = "not_held"  # path
BAD_SUFFIX = "bad_suffix"  # path, suffix
OFFSETS_COUNT = "offsets_count"  # offsets, frames: how many given, how many the file has
EXISTS_ALREADY = "exists_already"  # path
NO_SUCH_FOLDER = "no_such_folder"  # path
NOT_PLACED = "not_placed"  # path, cause: the core's refusal of the placement (naming the frame)
NOT_SAVED = "not_saved"  # path, cause, errno: the system's
NOT_SAVED_UNFIT = "not_saved_unfit"  # path, because: a Reason the file on disk is not read

# The fields of a LoadError the page is given (not its colour count).
_LOAD_FIELDS = ("palette", "location", "colors", "reason", "cause")


def _mib(size: int) -> int:
    return size >> 20


def _given_palette(kind: str) -> Callable[[Dict[str, Any]], str]:
    return lambda f: f"{f['palette']}: {load_error.reason_words(kind, f)}"


_WORDS: Dict[str, Callable[[Dict[str, Any]], str]] = {
    # The page's words for a load's kinds, where they differ from the
    # command line's.
    load_error.NO_LOCATION: lambda f: (
        "names no palette (its palette location is empty: the viewer has no palette to show it with)"
    ),
    load_error.PALETTE_NOT_FOUND: lambda f: (
        f"no palette found: {quoted(f['location'])} is not under the animation's folder "
        "or any folder above it (put the palette file where its palette location leads)"
    ),
    load_error.PALETTE_UNOPENED: lambda f: (
        f"cannot open palette file {excerpt(f['palette'], load_error.PATH_CHARACTERS)} "
        "(put the palette file where its palette location leads)"
    ),
    load_error.PALETTE_INVALID: lambda f: (
        f"palette file {excerpt(f['palette'], load_error.PATH_CHARACTERS)} is not usable "
        "(not a palette the game can use)"
    ),
    load_error.PALETTE_GIVEN_MISSING: _given_palette(load_error.PALETTE_GIVEN_MISSING),
    load_error.PALETTE_GIVEN_NOT_READABLE: _given_palette(load_error.PALETTE_GIVEN_NOT_READABLE),
    # The viewer's own.
    FOLDER: lambda f: "is a folder, not an animation file",
    PIPE: lambda f: "is a named pipe (FIFO), not an animation file",
    DEVICE: lambda f: "is a device, not an animation file",
    SOCKET: lambda f: "is a socket, not an animation file",
    NOT_REGULAR: lambda f: "is not a regular file",
    HARD_LINKS: lambda f: (
        f"has {f['count']} names on disk (hard links); the viewer opens only files with one name, "
        "so that a save changes no other file"
    ),
    TOO_LARGE_ON_DISK: lambda f: (
        f"is {_mib(f['size'])} MiB on disk, more than the viewer loads ({_mib(f['limit'])} MiB)"
    ),
    CANNOT_BE_READ: lambda f: f"cannot be read: {f['cause']}",
    LINK_OUT_OF_ROOT: lambda f: "a link to a file outside the root folder",
    TOO_MANY_PIXELS: lambda f: (
        f"its frames hold {_mib(f['pixels'])} MiB of pixels, more than the viewer shows ({_mib(f['limit'])} MiB)"
    ),
    NAME_NOT_UTF8: lambda f: "the name of its folder or of its palette is not valid UTF-8 text",
    PALETTE_CANNOT_BE_READ: lambda f: f"its palette {f['palette']} cannot be read: {f['cause']}",
    PALETTE_OUTSIDE_ROOT: lambda f: (
        f"its palette location leads to {f['palette']}, outside the root folder, "
        "which is not a game palette (its size does not match a palette's)"
    ),
    NOT_GAME_PALETTE: lambda f: "is not a game palette file (its size does not match its colour count)",
    OF_FILE: lambda f: f"{f['path']}: {f['because'].text}",
    CHANGED_SINCE_LOADED: lambda f: f"{f['path']}: the file changed since the page loaded it",
    CHANGED_ON_DISK: lambda f: f"{f['path']}: the file changed on disk since it was loaded",
    NOT_HELD: lambda f: f"{f['path']}: load the file again before saving (the viewer no longer holds it)",
    BAD_SUFFIX: lambda f: f"{f['path']}: an animation file's name ends in {f['suffix']}",
    OFFSETS_COUNT: lambda f: f"{f['offsets']} offsets for {f['frames']} frames",
    EXISTS_ALREADY: lambda f: f"{f['path']}: exists already; choose another name",
    NO_SUCH_FOLDER: lambda f: f"{f['path']}: no such folder",
    NOT_PLACED: lambda f: f"{f['path']}: {f['cause']}",
    NOT_SAVED: lambda f: f"{f['path']}: not saved: {f['cause']}",
    NOT_SAVED_UNFIT: lambda f: f"{f['path']}: not saved: it {f['because'].text}",
}


class Reason:
    """What is wrong: `kind` (a load's kind, or one of those above) and its
    `fields`; `text` is the page's sentence."""

    __slots__ = ("kind", "fields")

    def __init__(self, kind: str, **fields: Any) -> None:
        self.kind = kind
        self.fields = fields

    @property
    def text(self) -> str:
        words = _WORDS.get(self.kind)
        if words is None:
            return load_error.reason_words(self.kind, self.fields)
        return words(self.fields)

    def data(self) -> Dict[str, Any]:
        """The kind and the fields as JSON values (a Reason within as its
        own kind and fields)."""
        return {"kind": self.kind, "fields": {name: _json(value) for name, value in self.fields.items()}}

    def answer(self) -> Dict[str, Any]:
        """What the page is told: the sentence, the kind and the fields."""
        data = self.data()
        return {"reason": self.text, "reason_kind": data["kind"], "reason_fields": data["fields"]}

    def __repr__(self) -> str:
        return f"Reason({self.kind!r}, {self.fields!r})"


def _json(value: Any) -> Any:
    if isinstance(value, Reason):
        return value.data()
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, bytes):
        return os.fsdecode(value)
    return value


def of_load(error: LoadError) -> Reason:
    """Why a load cannot be shown, from what it raised."""
    return Reason(error.kind, **{name: _json(error.fields[name]) for name in _LOAD_FIELDS if name in error.fields})


def kind_of_file(mode: int) -> Optional[Reason]:
    """Why a file of this kind is not read, None for a regular file."""
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return Reason(FOLDER)
    if stat.S_ISFIFO(mode):
        return Reason(PIPE)
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return Reason(DEVICE)
    if stat.S_ISSOCK(mode):
        return Reason(SOCKET)
    return Reason(NOT_REGULAR)
