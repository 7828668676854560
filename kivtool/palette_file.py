"""One game palette file opened for the tool: found, read once, checked,
and, when it cannot be used, why, as fields.

Every palette file the tool is given is opened here: `--palette` of info,
check, export, batch, import and recolour, the file `palette export` reads,
the palette the viewer previews with. The result (`OpenedPalette`) says how
opening it ended (`PaletteOutcome`) and what was found on the way: the
path, the colour count the file gives (the one loaded or the one refused),
the colours, the file's size and what the path names instead of a file.
Each surface words it from these fields: `refusal` is the command line's
sentence; the viewer words its own.

The file is read once, and no more of it than the game reads (the count,
the colour model and 256 entries: nothing after them is ever read); its
colours are the core's reading of those bytes. Only a regular file is read:
a pipe would wait for a writer, a device can be endless.
"""

from __future__ import annotations

import enum
import errno
import os
import stat

from kivtool import _core
from kivtool.files import FOLDER, MISSING, SPECIAL, NotReadable, open_regular

# `kivtool info` opens its --palette here: what is imported for typing
# alone would cost it more than the opening.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import List, Optional, Tuple, Union

    Color = Tuple[int, int, int, int]

# The most colours a palette file holds, and the bytes of such a file: the
# most the game (and so the tool) reads of any palette file.
COLORS_MAX = _core.COLORS_MAX
MAX_FILE_BYTES = _core.PALETTE_BYTES_MAX


class PaletteOutcome(enum.Enum):
    """How opening a palette file ended."""

    loaded = "loaded"
    missing = "missing"  # nothing by that name
    not_a_file = "not a regular file"  # a folder, a pipe, a device, a socket: `kind` says which
    unreadable = "unreadable"  # the system did not open or read it: `detail` says why
    too_large = "too large"  # larger than any palette file (read beneath a root folder only)
    invalid_count = "invalid colour count"  # a count the game does not load (0 or above COLORS_MAX): `count`


class OpenedPalette:
    """A palette file as opening it found it.

    `path` as given; `outcome`; `count`, the colour count field of the file
    (the count loaded, or the one refused; 0 when none was read); `colors`,
    every entry the renderer looks up when loaded (the file's `count`
    colours padded to 256, as the core loads them), else empty; `size`,
    the file's bytes; `head`, the bytes read (at most MAX_FILE_BYTES);
    `kind`, what the path names when it is not a regular file ("a folder",
    "a FIFO"); `detail`, the system's words for a file it did not open or
    read."""

    __slots__ = ("path", "outcome", "count", "colors", "size", "head", "kind", "detail")

    def __init__(
        self,
        path: Union[str, bytes, Path],
        outcome: PaletteOutcome,
        count: int = 0,
        colors: Tuple[Color, ...] = (),
        size: int = 0,
        head: bytes = b"",
        kind: str = "",
        detail: str = "",
    ) -> None:
        self.path = path
        self.outcome = outcome
        self.count = count
        self.colors = colors
        self.size = size
        self.head = head
        self.kind = kind
        self.detail = detail

    @property
    def usable(self) -> bool:
        return self.outcome is PaletteOutcome.loaded

    @property
    def own_colors(self) -> List[Color]:
        """The file's own entries, without the padding."""
        return list(self.colors[: self.count])

    @property
    def exact(self) -> bool:
        """Whether the file holds the entries it counts and nothing more, as
        the game's palette writer makes it. Any other file named .pal (an
        editor's palette, raw R, G, B triples) may still load, as a few
        colours of garbage."""
        return self.usable and len(_core.palette_bytes(self.own_colors)) == self.size

    @property
    def is_folder(self) -> bool:
        return self.kind == "a folder"


def kind_of(path: Union[str, bytes, Path]) -> str:
    """What `path` names instead of a regular file, in words ("a folder",
    "a FIFO"); "" when that cannot be learnt."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return ""
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return ""


def open_palette(path: Union[str, Path], root: Optional[Union[str, bytes]] = None) -> OpenedPalette:
    """The palette file `path`, opened. With `root` (the viewer's folder),
    `path` is read beneath it by the core's reader (a link swapped in that
    leads out of it is not followed) and is refused above MAX_FILE_BYTES;
    without, the first MAX_FILE_BYTES of the file are read, as the game
    reads them."""
    if root is not None:
        return _opened_beneath(path, root)
    try:
        descriptor = open_regular(path, "a palette file")
    except NotReadable as error:
        return _not_read(path, error.cause, error.detail)
    try:
        with os.fdopen(descriptor, "rb") as file:
            size = os.fstat(file.fileno()).st_size
            head = file.read(MAX_FILE_BYTES)
    except OSError as error:
        return OpenedPalette(path, PaletteOutcome.unreadable, detail=f"cannot read: {error.strerror or error}")
    return loaded_from(path, head, max(size, len(head)))


def _not_read(path: Union[str, Path], cause: str, detail: str) -> OpenedPalette:
    if cause == MISSING:
        return OpenedPalette(path, PaletteOutcome.missing)
    if cause in (FOLDER, SPECIAL):
        return OpenedPalette(path, PaletteOutcome.not_a_file, kind="a folder" if cause == FOLDER else kind_of(path))
    return OpenedPalette(path, PaletteOutcome.unreadable, detail=detail)


def _opened_beneath(path: Union[str, Path], root: Union[str, bytes]) -> OpenedPalette:
    """`path` (canonical, under `root`) read by the core beneath `root`."""
    try:
        relative = os.path.relpath(path, os.fsdecode(root))
        data = _core.read_file(_core_path(relative), _core_path(os.fsdecode(root)), MAX_FILE_BYTES)  # type: ignore[arg-type]
    except UnicodeError as error:
        return OpenedPalette(path, PaletteOutcome.unreadable, detail=str(error))
    except OSError as error:
        if error.errno == errno.ENOENT:
            return OpenedPalette(path, PaletteOutcome.missing)
        if error.errno == errno.EFBIG:
            return OpenedPalette(path, PaletteOutcome.too_large)
        kind = kind_of(path)
        if error.errno in (errno.EISDIR, errno.EINVAL) and kind:
            return OpenedPalette(path, PaletteOutcome.not_a_file, kind=kind)
        return OpenedPalette(path, PaletteOutcome.unreadable, detail=str(error.strerror or error))
    return loaded_from(path, data, len(data))


def _core_path(path: str) -> Union[str, bytes]:
    """`path` as the core takes it: text, or the bytes the system names the
    file with when it is no UTF-8 text."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return os.fsencode(path)
    return path


def loaded_from(path: Union[str, bytes, Path], head: bytes, size: int) -> OpenedPalette:
    """The palette file `path` whose first bytes are `head` (all of them
    the game reads) and which has `size` bytes, as the core loads those
    bytes."""
    loaded = _core.read_palette(head)
    if loaded.outcome is not _core.PaletteOutcome.loaded:
        return OpenedPalette(path, PaletteOutcome.invalid_count, loaded.color_count, size=size, head=head)
    return OpenedPalette(path, PaletteOutcome.loaded, loaded.color_count, tuple(loaded.colors), size, head)


def refusal(opened: OpenedPalette) -> str:
    """The command line's sentence for a palette file that cannot be used,
    naming it."""
    path, outcome = opened.path, opened.outcome
    if outcome is PaletteOutcome.missing:
        return f"{path!s}: no such palette file"
    if outcome is PaletteOutcome.not_a_file:
        if opened.is_folder:
            return f"{path!s}: is a folder, not a palette file"
        return f"{path!s}: is not a regular file (a pipe or a device); a palette file is read from files only"
    if outcome is PaletteOutcome.too_large:
        return f"{path!s}: is larger than a palette file can be ({MAX_FILE_BYTES:,} bytes)"
    if outcome is PaletteOutcome.invalid_count:
        return f"{path!s}: not a usable palette file ({count_words(opened.count)})"
    return f"{path!s}: {opened.detail}"


def count_words(count: int) -> str:
    """What is wrong with a colour count the game does not load."""
    return f"colour count {count}, must be 1 to {COLORS_MAX}"


def why_not_opened(opened: OpenedPalette) -> str:
    """Why a file could not be opened, as words that follow its name ("is
    a folder"); "" for a file that was."""
    outcome = opened.outcome
    if outcome is PaletteOutcome.missing:
        return "no such file"
    if outcome is PaletteOutcome.not_a_file:
        return f"is {opened.kind}" if opened.kind else "is not a regular file"
    if outcome is PaletteOutcome.unreadable:
        return opened.detail
    return ""
