"""Why the viewer does not show a file or refuses a request, as data.

A `Reason` is a kind and its fields; the page's sentence is worded from
them here and nowhere else. The page gets all three: the sentence
(`reason`), the kind (`reason_kind`) and the fields (`reason_fields`). A
load that fails (`kivtool.load_error.LoadError`) comes in as its own kind
with its fields. Of a palette file the page is given the path, how opening
it ended, what it is instead of a file and the system's words, never its
colour count nor any other of its bytes: they are the first bytes of
whatever file the palette location led to. Where the page has no words of
its own for a load's kind, it says what the command line says after the
file's name (`load_error.reason_words`); where the command line gives
advice (`--palette`), the page gives its own.
"""

from __future__ import annotations

import os
import stat
from typing import Any, Callable, Dict, Optional

from kivtool import load_error
from kivtool.load_error import LoadError
from kivtool.palette_file import MAX_FILE_BYTES, OpenedPalette, PaletteOutcome, why_not_opened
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
NOT_PREVIEWABLE = "not_previewable"  # palette: a palette file chosen that the page cannot preview with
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

# What the page advises for an animation whose own palette cannot be used.
PUT_PALETTE = "put the palette file where its palette location leads"


def _mib(size: int) -> int:
    return size >> 20


def palette_words(opened: OpenedPalette) -> Optional[str]:
    """The page's words for a palette file it cannot preview with, without
    the file's name; None for one it can."""
    outcome = opened.outcome
    if outcome is PaletteOutcome.missing:
        return "cannot be read: does not exist"
    if outcome is PaletteOutcome.not_a_file:
        kind = (
            "a folder" if opened.is_folder else f"not a regular file ({opened.kind})" if opened.kind else "not a file"
        )
        return f"cannot be read: is {kind}"
    if outcome is PaletteOutcome.unreadable:
        return f"cannot be read: {opened.detail}"
    if outcome is PaletteOutcome.too_large:
        return f"is not a game palette file (larger than one can be: {MAX_FILE_BYTES} bytes)"
    if outcome is PaletteOutcome.invalid_count:
        return "is not a game palette file (its colour count is not one the game loads)"
    if not opened.exact:
        return "is not a game palette file (its size does not match its colour count)"
    return None


def _chosen(fields: Dict[str, Any]) -> str:
    opened = fields["palette"]
    return f"the palette chosen ({opened.path!s}) {palette_words(opened) or 'cannot be used'}"


def _shown(opened: OpenedPalette) -> str:
    return excerpt(os.fsdecode(opened.path), load_error.PATH_CHARACTERS)


def _invalid(fields: Dict[str, Any]) -> str:
    # The colour count the file gives is not shown.
    if fields["explicit"]:
        return _chosen(fields)
    return f"palette file {_shown(fields['palette'])} is not usable (not a palette the game can use)"


def _unopened(fields: Dict[str, Any]) -> str:
    why = why_not_opened(fields["palette"])
    return f"cannot open palette file {_shown(fields['palette'])}{': ' + why if why else ''} ({PUT_PALETTE})"


_WORDS: Dict[str, Callable[[Dict[str, Any]], str]] = {
    # The page's words for a load's kinds, where they differ from the
    # command line's.
    load_error.NO_LOCATION: lambda f: (
        "names no palette (its palette location is empty: the viewer has no palette to show it with)"
    ),
    load_error.PALETTE_NOT_FOUND: lambda f: (
        f"no palette found: {quoted(f['location'])} is not under the animation's folder or any folder above "
        f"it ({PUT_PALETTE})"
    ),
    load_error.PALETTE_UNOPENED: _unopened,
    load_error.PALETTE_INVALID: _invalid,
    load_error.PALETTE_GIVEN_UNUSABLE: _chosen,
    load_error.PALETTE_GIVEN_UNOPENED: _chosen,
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
    NOT_PREVIEWABLE: lambda f: str(palette_words(f["palette"])),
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
    if isinstance(value, OpenedPalette):
        # Nothing of what the file holds.
        return {"path": _json(value.path), "outcome": value.outcome.value, "kind": value.kind, "detail": value.detail}
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, bytes):
        return os.fsdecode(value)
    return value


def of_load(error: LoadError) -> Reason:
    """Why a load cannot be shown, from what it raised."""
    return Reason(error.kind, **error.fields)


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
