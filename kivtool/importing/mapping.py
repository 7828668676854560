"""Input frames mapped to palette indices: what the file will hold (`Plan`).

A pixel that is exactly a palette colour is painted with the lowest index
holding it; (0, 0, 0, 0) is never painted, nor any other pixel with alpha 0
(image editors keep colour in transparent pixels); anything else is refused,
or with `quantize` takes the nearest palette colour. In a shadow frame every
pixel with alpha above 0 is painted (shadow frames store no colours). A
palette PNG with the animation's palette is read by index. Frames are read
and mapped on a thread per core, a few ahead of the one taken.
"""

from __future__ import annotations

from collections import deque
from dataclasses import dataclass, field
from itertools import islice
from typing import TYPE_CHECKING, Deque, Generator, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from kivtool import _core
from kivtool.animation import BACKGROUND, SHADOW
from kivtool.formats import ImportRefused, indexed
from kivtool.formats.images import EncodedPng, SourceFrame
from kivtool.memory import import_memory, memory_budget, usable_cores
from kivtool.palette_index import PaletteIndex, Pixels, color_text
from kivtool.progress import ProgressBar
from kivtool.text import printable

if TYPE_CHECKING:
    from kivtool.formats.images import Source

    ReadAhead = Tuple[Source, Optional[Tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_], Pixels, int]]]

# What a shadow frame's runs paint, as a word of the RGBA bytes read little-endian.
SHADOW_PIXEL = int.from_bytes(bytes(indexed.SHADOW_COLOR), "little")


@dataclass
class Plan:
    """What the file will hold."""

    frames: List[_core.FramePlanes]  # emptied once encoded
    names: List[str]
    expected: List[Pixels]  # each frame as it must render
    offsets: List[Tuple[int, int]]
    shadows: List[bool]
    changed: List[int]  # pixels moved to the nearest palette colour, per frame
    speed: int
    has_background: bool
    warnings: List[str] = field(default_factory=list)  # one line each, for the user
    # For each frame read by index (from a palette PNG), its painted mask and
    # indices, which the written file must hold exactly: its colours alone
    # cannot tell two entries of one colour apart.
    by_index: List[Optional[Tuple[npt.NDArray[np.bool_], Optional[npt.NDArray[np.uint8]]]]] = field(
        default_factory=list
    )


def as_words(rgba: npt.NDArray[np.uint8]) -> Pixels:
    height, width = rgba.shape[:2]
    return np.ascontiguousarray(rgba).view("<u4").reshape(height, width).astype(np.uint32, copy=False)


# A frame as read ahead: what its read gave and, for a PNG the core decodes,
# its pixels mapped to the palette (PaletteIndex.lookup_png).


def read_ahead(frame: SourceFrame, palette: PaletteIndex) -> ReadAhead:
    """Reads `frame` and, when the core decodes it and it has colours,
    maps its pixels as they are decoded: work for a thread of its own."""
    decoded = frame.read()
    if isinstance(decoded, EncodedPng) and frame.kind != SHADOW:
        return decoded, decoded.mapped(palette)
    return decoded, None


def frames_read_ahead(
    sources: Sequence[SourceFrame], palette: PaletteIndex, threads: int
) -> Generator[ReadAhead, None, None]:
    """Each frame as read_ahead gives it, in order, read on `threads`
    threads at most `threads` frames ahead of the one taken: the core
    decodes and maps PNG files without the interpreter's lock, so frames
    are decoded on as many cores as are free, and no more than `threads`
    decoded frames wait at once. A frame whose read fails raises when it is
    taken, as if read then."""
    if threads <= 1:
        for source in sources:
            yield read_ahead(source, palette)
        return
    from concurrent.futures import Future, ThreadPoolExecutor

    with ThreadPoolExecutor(max_workers=threads) as pool:
        pending: Deque[Future[ReadAhead]] = deque()
        following = iter(sources)
        try:
            for source in islice(following, threads):
                pending.append(pool.submit(read_ahead, source, palette))
            while pending:
                taken = pending.popleft().result()
                for source in islice(following, 1):
                    pending.append(pool.submit(read_ahead, source, palette))
                yield taken
        finally:
            # Stopped early (a refused frame, Ctrl-C): frames not started are
            # dropped, and those being read finish before the threads go.
            for future in pending:
                future.cancel()


def mapping_threads(sources: Sequence[SourceFrame]) -> int:
    """How many frames are read at once: one per core, up to four."""
    return max(1, min(4, usable_cores(), len(sources)))


def map_frame(
    frame: SourceFrame,
    palette: PaletteIndex,
    quantize: bool,
    reader: Optional[indexed.IndexReader] = None,
    ahead: Optional[ReadAhead] = None,
) -> Tuple[_core.FramePlanes, Pixels, int]:
    """The frame's runs, the pixels it must render as, and how many pixels
    were moved to the nearest palette colour. A palette PNG with the
    animation's palette is read by index through `reader`. `ahead` is the
    frame as frames_read_ahead gave it; without it, the frame is read here."""
    decoded, mapped_ahead = ahead if ahead is not None else read_ahead(frame, palette)
    if isinstance(decoded, indexed.IndexedPixels):
        by_index = reader.read(decoded, frame.kind == SHADOW) if reader is not None else None
        if by_index is not None:
            painted, values = by_index
            if frame.kind == SHADOW:
                runs = _core.FramePlanes(painted, None, frame.x_offset, frame.y_offset, shadow=True)
                return runs, np.where(painted, np.uint32(SHADOW_PIXEL), np.uint32(0)), 0
            runs = _core.FramePlanes(painted, values, frame.x_offset, frame.y_offset, shadow=False)
            return runs, np.where(painted, palette.words[values], np.uint32(0)), 0
        decoded = decoded.rgba()
    if isinstance(decoded, EncodedPng):
        if mapped_ahead is not None:
            # Mapped as it is decoded; only a frame with colours the
            # palette lacks needs its RGBA, to name or replace them.
            mapped = mapped_ahead
            if mapped[3] == 0:
                indices, painted, expected, _ = mapped
                runs = _core.FramePlanes(painted, indices, frame.x_offset, frame.y_offset, shadow=False)
                return runs, expected, 0
        decoded = decoded.rgba()
    rgba = decoded
    if frame.kind == SHADOW:
        visible = as_words(rgba) > 0x00FFFFFF  # alpha above 0
        runs = _core.FramePlanes(visible, None, frame.x_offset, frame.y_offset, shadow=True)
        return runs, np.where(visible, np.uint32(SHADOW_PIXEL), np.uint32(0)), 0

    indices, painted, expected, missing = palette.lookup(rgba)
    changed = 0
    if missing:
        pixels = as_words(rgba)
        stray = np.less(painted, pixels > 0x00FFFFFF)  # visible, and not a palette colour
        if not quantize:
            y, x = (int(v) for v in np.unravel_index(int(np.argmax(stray)), stray.shape))
            raise ImportRefused(
                f"{frame.name}: pixel x={x}, y={y} has colour {color_text(pixels[y, x])}, "
                "which is not in the palette (--quantize takes the nearest palette colour)"
            )
        nearest = palette.nearest(pixels[stray])
        words = palette.words[nearest]
        indices[stray] = nearest
        # A nearest colour of (0, 0, 0, 0) renders the same unpainted.
        painted[stray] = words != 0
        expected[stray] = words
        changed = int(nearest.size)
    runs = _core.FramePlanes(painted, indices, frame.x_offset, frame.y_offset, shadow=False)
    return runs, expected, changed


def check_memory(sources: Sequence[SourceFrame], threads: int = 1) -> None:
    """Refuses frames that together need more memory than this process may
    use, before any of them is decoded; `threads` frames are decoded at once."""
    pixels = sum(source.width * source.height for source in sources)
    largest = max(source.width * source.height for source in sources)
    needed = import_memory(len(sources), pixels, largest, threads)
    budget = memory_budget()
    if budget is not None and needed > budget:
        raise ImportRefused(
            f"{sources[0].name}: the {len(sources):,} frames hold {pixels:,} pixels together; importing them "
            f"needs about {needed / 2**20:,.0f} MiB, more than the {budget / 2**20:,.0f} MiB this process may use"
        )


def plan_import(
    sources: Sequence[SourceFrame],
    palette: PaletteIndex,
    *,
    speed: int,
    quantize: bool,
    transparent_index: Optional[int] = None,
    progress: Optional[ProgressBar] = None,
) -> Plan:
    """Maps every frame, after checking the format's limits on the sizes
    (ValueError for frames a file cannot hold). `transparent_index` is the
    unpainted index of palette PNGs read by index, when the user names it;
    `progress` hears of each frame mapped."""
    if not sources:
        raise ImportRefused("no frames to import")
    # Names go to the core as text, and into messages: a name that is not
    # UTF-8 is shown with its bytes escaped.
    names = [f"frame {i} ({printable(source.name)})" for i, source in enumerate(sources)]
    backgrounds = [i for i, source in enumerate(sources) if source.kind == BACKGROUND]
    if len(backgrounds) > 1 or (backgrounds and backgrounds[0] != len(sources) - 1):
        raise ImportRefused(
            f"{names[backgrounds[0]]}: the background frame must be the last frame, and there can be only one"
        )
    # The format's limits on the sizes, before any image is decoded; a
    # refusal is a ValueError, as the encoder's are.
    _core.check_frames(sources, names)
    threads = mapping_threads(sources)
    check_memory(sources, threads)
    reader = indexed.IndexReader(palette.colors, transparent_index)
    frames, expected, changed, by_index = [], [], [], []
    ahead = frames_read_ahead(sources, palette, threads)
    try:
        for source in sources:
            before = reader.frames_read
            runs, pixels, moved = map_frame(source, palette, quantize, reader, next(ahead))
            frames.append(runs)
            expected.append(pixels)
            changed.append(moved)
            by_index.append((runs.painted, runs.indices) if reader.frames_read > before else None)
            if progress is not None:
                progress.update()
    finally:
        ahead.close()
    return Plan(
        frames,
        names,
        expected,
        [(f.x_offset, f.y_offset) for f in frames],
        [f.shadow for f in frames],
        changed,
        speed,
        has_background=bool(backgrounds),
        warnings=reader.warnings,
        by_index=by_index,
    )
