"""Where the viewer gets animations from, and how it writes them back.

Everything the server needs of the native side goes through here: the read
of a file's bytes (once: what is digested is what is decoded, and what a
save compares against), the load of those bytes
(`kivtool.animation`'s over the core's animation object, made once from
those bytes, whose outcome, error lines included, comes back as a value: a server answering many
requests cannot catch messages on a shared `sys.stderr`), each frame's RGBA
and index plane from that load, the placement patch (the same file bytes
with only the speed and the frame offsets changed) and the core's safe
replacement of a file. Why a file is not shown is a `Reason`
(`kivtool.view.reasons`): a kind and its fields, worded there.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, List, Optional, Tuple, Union

from kivtool import _core, files
from kivtool.animation import Animation, LoadError, open_animation, render
from kivtool.palette_file import open_palette
from kivtool.view import reasons
from kivtool.view.reasons import Reason

# RGBA of all frames of one animation: what the page is sent and the server
# keeps for it. A file larger than this on disk is not read at all: its
# bytes alone would cost as much.
MAX_PIXEL_BYTES = 256 << 20


class Unfit(Exception):
    """A file the viewer does not read, and why (`why`); the text is the
    page's sentence, without the file's name."""

    def __init__(self, why: Reason) -> None:
        super().__init__(why.text)
        self.why = why


@dataclass
class Outcome:
    """One load: the animation when it can be shown, else why it cannot
    (`why`; `reason` is the page's sentence, without the file name)."""

    animation: Optional[Animation]
    why: Optional[Reason]
    digest: str  # sha256 of the whole file as read
    size: int  # bytes of the file the load holds (its object patches them for a save); 0 when none
    pixels: int = 0  # bytes of RGBA the load holds

    @property
    def reason(self) -> Optional[str]:
        return self.why.text if self.why is not None else None

    @property
    def cost(self) -> int:
        """What keeping this load costs in memory, roughly: its bytes and
        its rendered frames."""
        return self.size + self.pixels


def digest(data: bytes) -> str:
    """The core's digest of a file's exact bytes, the one the animation
    object gives for the bytes it was made from."""
    return _core.digest(data)


def unfit_reason(info: os.stat_result) -> Optional[Reason]:
    """Why the file described by `info` is not read, None when it can be."""
    reason = reasons.kind_of_file(info.st_mode)
    if reason is not None:
        return reason
    if info.st_nlink > 1:
        # A save writes in place of the name it was asked for; the file's
        # other names would keep the old contents or, where the save writes
        # in place, a file elsewhere would change with it.
        return Reason(reasons.HARD_LINKS, count=info.st_nlink)
    if info.st_size > MAX_PIXEL_BYTES:
        return Reason(reasons.TOO_LARGE_ON_DISK, size=info.st_size, limit=MAX_PIXEL_BYTES)
    if info.st_size == 0:
        return Reason(reasons.EMPTY)
    return None


def beneath(root: str, path: str) -> str:
    """`path` (canonical, under `root`) relative to `root`, as the core's
    reader and replacement take it with a root."""
    return os.path.relpath(path, root)


def read(root: str, path: str) -> bytes:
    """The whole file at `path` (canonical, under `root`), read once, by the
    core's reader beneath `root`: a link swapped in that leads out of it is
    not followed, and what the file is (a regular file, not larger than the
    guard) is learnt from the opened file. Unfit for a file the viewer does
    not read or cannot read."""
    try:
        # The reason in the listing's words, when the file shows it.
        reason = unfit_reason(os.stat(path))
    except OSError:
        reason = None
    if reason is not None:
        raise Unfit(reason)
    try:
        return _core.read_file(core_path(beneath(root, path)), core_path(root), MAX_PIXEL_BYTES)  # type: ignore[arg-type]
    except (OSError, UnicodeError) as error:
        raise Unfit(Reason(reasons.CANNOT_BE_READ, cause=_cause(error))) from None


def _cause(error: Union[OSError, UnicodeError]) -> str:
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)


def palette_reason(root: str, path: str) -> Optional[Reason]:
    """Why the file at `path` (canonical, under `root`) is not a game
    palette the viewer renders with, None when it is one: read beneath
    `root` as an animation file is (never a pipe or a device), it must hold
    a colour count the game loads and exactly that many entries, as the
    game's palette writer makes it (any other file named .pal, an editor's
    palette, would load as a few colours of garbage)."""
    opened = open_palette(path, root)
    return Reason(reasons.NOT_PREVIEWABLE, palette=opened) if reasons.palette_words(opened) is not None else None


def core_path(path: str) -> Union[str, bytes]:
    """`path` as the core takes it: text, or, for a name that is not valid
    UTF-8 (held in a str as lone surrogates), the bytes the system names
    the file with (the core takes a path as bytes as well)."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return os.fsencode(path)
    return path


@dataclass
class Started:
    """A load decoded and not yet rendered: the animation object, or the
    outcome already decided (a file the viewer does not show)."""

    path: str
    digest: str  # of the bytes the load was started from
    size: int  # their length
    loaded: Optional[_core.Animation]
    palette: str = ""
    outcome: Optional[Outcome] = None

    @property
    def pixels(self) -> int:
        """The bytes of RGBA rendering it takes, from its frame table."""
        return self.loaded.render_bytes if self.loaded is not None else 0


def start(path: str, data: bytes, palette: str = "", sha256: str = "") -> Started:
    """The first half of a load of `data`, the bytes of the file at `path`
    (its folder is where the palette search starts): decoded once, into the
    object that renders and patches those same bytes. `sha256` is their
    digest when the caller has made it already."""
    named = core_path(path)
    file_digest = sha256 or digest(data)
    try:
        loaded = open_animation(named, Path(palette) if palette else None, data=data)  # type: ignore[arg-type]
    except UnicodeError:
        return Started(path, file_digest, len(data), None, palette, _unnamed(file_digest))
    except LoadError as error:
        return Started(path, file_digest, len(data), None, palette, _refusal(error, file_digest))
    return Started(path, file_digest, len(data), loaded, palette)


def finish(started: Started) -> Outcome:
    """The second half: frames too big to show are refused from the frame
    table, else every frame is rendered."""
    if started.outcome is not None:
        return started.outcome
    loaded, file_digest, named = started.loaded, started.digest, core_path(started.path)
    assert loaded is not None
    size = loaded.render_bytes
    if size > MAX_PIXEL_BYTES:
        return Outcome(None, Reason(reasons.TOO_MANY_PIXELS, pixels=size, limit=MAX_PIXEL_BYTES), file_digest, 0)
    try:
        render(named, loaded, started.palette or None)  # type: ignore[arg-type]
    except UnicodeError:
        return _unnamed(file_digest)
    except LoadError as error:
        return _refusal(error, file_digest)
    return Outcome(Animation(named, loaded), None, file_digest, started.size, size)  # type: ignore[arg-type]


def decode(path: str, data: bytes, palette: str = "") -> Outcome:
    """The whole load of `data`, the bytes of the file at `path`."""
    return finish(start(path, data, palette))


def _unnamed(file_digest: str) -> Outcome:
    # A palette found under a folder whose name is not UTF-8 cannot be
    # named back as text.
    return Outcome(None, Reason(reasons.NAME_NOT_UTF8), file_digest, 0)


def _refusal(error: LoadError, file_digest: str) -> Outcome:
    return Outcome(None, reasons.of_load(error), file_digest, 0)


def rgba(animation: Animation, index: int) -> bytes:
    """Frame `index` as the module renders it: width x height x R, G, B, A."""
    return animation.core.rgba(index)


def all_rgba(animation: Animation) -> Iterator[bytes]:
    """Every frame's RGBA, one frame at a time (only one frame's copy is
    held at once)."""
    for index in range(len(animation.frames)):
        yield rgba(animation, index)


def all_indices(animation: Animation) -> Iterator[bytes]:
    """Every frame's palette indices, then its painted mask (0 or 1), each
    width x height bytes, one frame at a time."""
    for index in range(len(animation.frames)):
        plane, mask = animation.core.indices(index)
        yield plane
        yield mask


def colors(animation: Animation) -> List[Tuple[int, int, int, int]]:
    return animation.core.colors


def patch_placement(animation: Animation, speed: int, offsets: List[Tuple[int, int]]) -> bytes:
    """The bytes `animation` was loaded from with only their speed and their
    frames' offsets changed, every other byte (data after the frames
    included) as it was; ValueError when they are not a whole animation file
    or a value does not fit."""
    return animation.core.patched(speed, offsets)


def replace_file(root: str, path: str, data: bytes, before_rename: Optional[Callable[[], object]] = None) -> None:
    """Replaces the file at `path` (canonical, under `root`) by `data`
    safely (mode and owner kept, never a cut file), resolved beneath `root`
    (a link swapped in that leads out of it is not followed; a file with
    other hard links is refused); OSError naming the cause. `before_rename`
    runs under the folder's lock that every kivtool writer takes, right
    before the rename; what it raises stops the save."""
    try:
        files.replace_file(core_path(beneath(root, path)), data, root=core_path(root), before_rename=before_rename)
    except UnicodeError as error:
        raise OSError(str(error)) from None
