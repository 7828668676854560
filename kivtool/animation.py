"""One animation loaded through the core, with a plain reason when it cannot be.

The load is the core's own (`kivtool._core.Animation`, made from the file's
bytes read once): the same palette search and rendering as pykiv's, whose
outcome comes back as a value. The tool's `Animation` is that object with
the path it was loaded from: the header, the frame table (each frame with
its index and kind), the palette and the error lines are read through from
the native object, never copied.

A load that gives no frames raises LoadError (`kivtool.load_error`): what
was wrong, as a kind and its fields.
"""

from __future__ import annotations

import os

from kivtool import _core
from kivtool.files import NotReadable, open_regular
from kivtool.load_error import (
    BAD_NAME,
    CANNOT_OPEN,
    CANNOT_READ,
    EMPTY,
    NO_COLORS,
    NO_FRAMES,
    NO_LOCATION,
    NOT_READABLE,
    PALETTE_GIVEN_UNOPENED,
    PALETTE_GIVEN_UNUSABLE,
    PALETTE_INVALID,
    PALETTE_NOT_FOUND,
    PALETTE_UNOPENED,
    REFUSED,
    SEARCH_FAILED,
)
from kivtool.load_error import LoadError as LoadError  # what the loads below raise
from kivtool.palette_file import OpenedPalette, PaletteOutcome, open_palette

# `kivtool info` comes through here: what is imported for typing alone
# (typing, and dataclasses with what it imports) would cost it more than the
# load itself, so the classes below are written out.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import List, Optional, Tuple, Union

    import numpy as np
    import numpy.typing as npt
    from PIL import Image

# A frame's kind, as the core names it (`_core.Frame.kind`).
FRAME = "frame"
SHADOW = "shadow"
BACKGROUND = "background"


class Animation:
    """One animation file loaded: the path it was loaded from (as the
    caller named it, for messages) and the core's object (`core`), whose
    facts are read through."""

    __slots__ = ("path", "core")

    def __init__(self, path: Union[str, Path], core: _core.Animation) -> None:
        self.path = path
        self.core = core

    @property
    def frames(self) -> Tuple[_core.Frame, ...]:
        """The frame table, one native Frame each (index, kind, width,
        height, x_offset, y_offset, runs, is_empty)."""
        return self.core.frames

    @property
    def speed(self) -> int:
        return self.core.speed

    @property
    def frame_count(self) -> int:
        return self.core.frame_count

    @property
    def has_background(self) -> bool:
        return self.core.has_background

    @property
    def location(self) -> str:
        """The palette location stored in the file (bytes that are not
        text escaped)."""
        return self.core.location

    @property
    def palette_used(self) -> str:
        """The palette file that was loaded, "" when none was."""
        return self.core.palette_used

    @property
    def color_count(self) -> int:
        """The palette file's own count of colours."""
        return self.core.color_count

    @property
    def errors(self) -> List[str]:
        """The core's complaints about the data, in order."""
        return self.core.errors

    @property
    def cut_short(self) -> bool:
        """The file ends before its header or its frames."""
        return self.core.cut_short

    @property
    def warnings(self) -> List[str]:
        """What is wrong with an animation that still loaded, one sentence
        each, without the file name."""
        return load_warnings(self.core.cut_short, self.core.max_index, self.core.color_count)

    @property
    def stem(self) -> str:
        return os.path.splitext(os.path.basename(self.path))[0]

    def image(self, index: int) -> Optional[Image.Image]:
        """Frame `index` as rendered, an RGBA image of the frame's own size;
        None for a frame of width or height 0."""
        from PIL import Image

        frame = self.core.frames[index]
        if frame.is_empty:
            return None
        return Image.frombytes("RGBA", (frame.width, frame.height), self.core.rgba(index))

    def palette(self) -> List[Tuple[int, int, int, int]]:
        """The loaded palette, every entry (R, G, B, A) in index order."""
        return self.core.colors

    def indices(self, index: int) -> Tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_]]:
        """Frame `index` as palette indices: the index each pixel is painted
        with and whether any run paints it, both height x width. A shadow
        frame's runs carry no indices; its painted pixels hold 0."""
        return planes_of(self.core, index)


def planes_of(loaded: _core.Animation, index: int) -> Tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_]]:
    """Frame `index` of a load as (index plane, painted mask), as the core
    reads them from the frame's runs."""
    import numpy as np

    frame = loaded.frames[index]
    values, painted = loaded.indices(index)
    shape = (frame.height, frame.width)
    return (
        np.frombuffer(values, dtype=np.uint8).reshape(shape),
        np.frombuffer(painted, dtype=np.uint8).reshape(shape).astype(bool),
    )


def absolute(path: Union[str, Path]) -> str:
    """`path` as the tool hands it to the core: absolute. The palette search
    from a relative path stops at the path's first component and never
    tries the current folder, so `anim/a.kiv` run from the game's folder
    would not find its `pal/a.pal`; from the absolute path every folder
    above counts."""
    return os.path.abspath(path)


def load_warnings(cut_short: bool, max_index: Optional[int], color_count: int) -> List[str]:
    """The warnings about a loaded animation, one sentence each, without the
    file name: a file cut short (what the missing bytes held is shown as if
    empty) and frames painting indices the palette does not hold (the load
    pads the palette, so those pixels show a colour the file never chose).
    Bytes after the last frame are not a fault of the animation and are
    left out."""
    warnings = []
    if cut_short:
        warnings.append("cut short: the file ends before its header or its frames are complete")
    if max_index is not None and 0 < color_count <= max_index:
        warnings.append(
            f"frames use palette indices up to {max_index}, beyond the palette's {color_count} "
            f"{'colour' if color_count == 1 else 'colours'} (0 to {color_count - 1})"
        )
    return warnings


def _failure(path: Union[str, Path], loaded: _core.Animation, explicit: Union[str, Path, None]) -> LoadError:
    """Why a load that ended other than loaded gives no frames."""
    status, location, tried = loaded.outcome, loaded.location, loaded.palette_tried
    if status is _core.LoadOutcome.cannot_open:
        return LoadError(CANNOT_OPEN, path)
    if status is _core.LoadOutcome.no_frames:
        return LoadError(NO_FRAMES, path)
    if status is _core.LoadOutcome.palette_missing:
        # Opened again only to learn why the load could not open it.
        if explicit is not None:
            return LoadError(PALETTE_GIVEN_UNOPENED, path, location=location, palette=open_palette(explicit))
        if location == "":
            return LoadError(NO_LOCATION, path, location=location)
        if not tried:
            return LoadError(PALETTE_NOT_FOUND, path, location=location)
        return LoadError(PALETTE_UNOPENED, path, location=location, palette=open_palette(tried))
    if status is _core.LoadOutcome.palette_invalid:
        opened = OpenedPalette(tried, PaletteOutcome.invalid_count, loaded.color_count)
        return LoadError(PALETTE_INVALID, path, location=location, palette=opened, explicit=explicit is not None)
    return LoadError(NO_COLORS, path)


def open_animation(
    path: Union[str, Path], palette: Union[str, Path, None] = None, data: Optional[bytes] = None
) -> _core.Animation:
    """The records and the palette of `path` (with `palette` instead of the
    one the file names, when given), from `data` when given (the file's
    bytes, already read), else from the file read once here; nothing
    rendered. Raises LoadError for a file that gives no frames."""
    # Bytes after the records matter to a caller that rewrites the file it
    # read; the tool's own reads keep the records alone.
    keep_trailing = data is not None
    contents = data if data is not None else read_animation_file(path)
    _check_palette(path, palette)
    try:
        loaded = _core.Animation(
            absolute(path), contents, str(palette) if palette is not None else "", keep_trailing=keep_trailing
        )
    except MemoryError as error:
        raise _refused(path, error) from None
    except RuntimeError as error:  # the palette search hit a filesystem error
        raise LoadError(SEARCH_FAILED, path, cause=str(error)) from None
    except (TypeError, ValueError, UnicodeError):  # the path has no UTF-8 form, or a NUL
        raise LoadError(BAD_NAME, path) from None
    _check_outcome(path, loaded, palette)
    return loaded


def _check_outcome(path: Union[str, Path], loaded: _core.Animation, palette: Union[str, Path, None]) -> None:
    if loaded.outcome is not _core.LoadOutcome.loaded:
        raise _failure(path, loaded, palette)


def describe_animation(path: Union[str, Path], palette: Union[str, Path, None] = None) -> Animation:
    """The header, the frame table and the palette of `path`, as
    load_animation gives them, without rendering a frame: a few bytes can
    declare frames of gigabytes, and their sizes and offsets are all that
    is shown. Raises LoadError for what load_animation refuses before it
    renders."""
    return Animation(path, open_animation(path, palette))


# The first read of an animation file; each further one reads four times
# as much, until what is read holds every record the header declares.
FIRST_READ = 1 << 20


def read_animation_file(path: Union[str, Path]) -> bytearray:
    """The bytes of the animation file `path` up to its last record (and
    at most a little beyond), read once: only a regular file is read (a
    pipe would wait for a writer, a device can be endless), and a tail of
    gigabytes after the records is never read. Raises LoadError."""
    try:
        descriptor = open_regular(path, "an animation file")
    except NotReadable as error:
        raise LoadError(NOT_READABLE, path, reason=error.reason) from None
    data = bytearray()
    wanted = FIRST_READ
    try:
        with os.fdopen(descriptor, "rb") as file:
            while True:
                chunk = file.read(wanted - len(data))
                data += chunk
                if len(data) < wanted or _core.Animation.records_end(data) < len(data):
                    break  # the end of the file, or of its records
                wanted *= 4
    except OSError as error:
        raise LoadError(CANNOT_READ, path, cause=error.strerror or str(error)) from None
    if not data:
        raise LoadError(EMPTY, path)
    return data


def _check_palette(path: Union[str, Path], palette: Union[str, Path, None]) -> None:
    """Refuses a palette given for the load that cannot be used, before the
    animation is decoded."""
    if palette is None:
        return
    opened = open_palette(palette)
    if not opened.usable:
        raise LoadError(PALETTE_GIVEN_UNUSABLE, path, palette=opened)


def _refused(path: Union[str, Path], error: MemoryError) -> LoadError:
    # A bare allocation failure has no words of the core's.
    cause = str(error)
    return LoadError(REFUSED, path, cause="" if cause == "std::bad_alloc" else cause)


def load_animation(
    path: Union[str, Path], palette: Union[str, Path, None] = None, data: Optional[bytes] = None
) -> Animation:
    """Loads and renders `path` (with `palette` instead of the one the file
    names, when given), from `data` when given (the file's bytes, already
    read), else from the file read once here. Raises LoadError for a file
    that gives no frames. The paths may be text: `kivtool info` keeps them
    so, to start without importing pathlib."""
    loaded = open_animation(path, palette, data)
    render(path, loaded, palette)
    return Animation(path, loaded)


def render(path: Union[str, Path], loaded: _core.Animation, palette: Union[str, Path, None] = None) -> None:
    """Renders every frame of `loaded`, the animation of `path`; the memory
    it takes is checked against what this process may use first. Raises
    LoadError."""
    try:
        loaded.render()
    except MemoryError as error:
        raise _refused(path, error) from None
    _check_outcome(path, loaded, palette)
