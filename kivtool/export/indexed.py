"""What the indexed variants of the forms (`export --indexed`) share: the
frames' index planes, the transparent and shadow indices chosen for them,
and the writing of one palette PNG whose pixel values are the indices the
runs paint (kivtool.formats.indexed describes the images)."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence, Tuple

from kivtool.animation import SHADOW, Animation
from kivtool.export.common import ExportError, Options, Timings, save_png
from kivtool.formats import png
from kivtool.formats.indexed import PALETTE_SIZE, SHADOW_COLOR, TRANSPARENT_TEXT, Choice, Color, png_palette

if TYPE_CHECKING:
    from kivtool.formats.indexed import Mask, Values


@dataclass
class Planes:
    """What every indexed writer of one animation is given: each frame's
    index plane and painted mask (None for a frame without pixels), the
    indices chosen for unpainted and shadow pixels, and the palette every
    image carries."""

    planes: List[Optional[Tuple[Values, Mask]]]
    choice: Choice
    palette: png.Palette


def planes_of(animation: Animation, options: Options) -> Planes:
    """The planes of `animation` and the indices `options` give or the
    lowest that fit. Raises ExportError when none fits."""
    palette = animation.palette()[:PALETTE_SIZE]
    planes = painted_frames(animation)
    choice = choose(animation, planes, palette, options.transparent_index, options.shadow_index)
    return Planes(planes, choice, png_palette(palette, choice))


def painted_frames(animation: Animation) -> List[Optional[Tuple[Values, Mask]]]:
    """Every frame's index plane and painted mask; None for a frame without
    pixels."""
    return [None if frame.is_empty else animation.indices(frame.index) for frame in animation.frames]


def choose(
    animation: Animation,
    planes: Sequence[Optional[Tuple[Values, Mask]]],
    palette: Sequence[Color],
    transparent: Optional[int],
    shadow: Optional[int],
) -> Choice:
    """The transparent and shadow indices for `animation`: the ones given,
    checked, or the lowest that fit. Raises ExportError when none fits."""
    import numpy as np

    path = animation.path
    used = np.zeros(PALETTE_SIZE, dtype=bool)
    first_user: Dict[int, int] = {}
    shadow_painted = False
    for frame, plane in zip(animation.frames, planes):
        if plane is None:
            continue
        values, mask = plane
        if frame.kind == SHADOW:
            shadow_painted = shadow_painted or bool(mask.any())
            continue
        here = np.bincount(values[mask], minlength=PALETTE_SIZE) > 0
        for index in np.flatnonzero(here & ~used).tolist():
            first_user[index] = frame.index
        used |= here

    if transparent is None:
        free = np.flatnonzero(~used)
        if not free.size:
            raise ExportError(
                f"{path}: cannot be written --indexed: its frames paint every one of the {PALETTE_SIZE} palette "
                "indices, which leaves none for the pixels no run paints"
            )
        transparent = int(free[0])
    elif used[transparent]:
        raise ExportError(
            f"{path}: --transparent-index {transparent}: frame {first_user[transparent]} paints that index, "
            "so it cannot stand for the pixels no run paints"
        )

    if shadow is not None:
        if shadow == transparent:
            raise ExportError(
                f"{path}: --shadow-index {shadow} is the transparent index; shadow pixels need another one"
            )
    elif shadow_painted:
        black = [i for i, color in enumerate(palette) if tuple(color) == SHADOW_COLOR and i != transparent]
        if not black:
            raise ExportError(
                f"{path}: cannot be written --indexed: it has shadow frames and its palette has no entry "
                f"{SHADOW_COLOR} besides the transparent index {transparent} to paint them with "
                "(--shadow-index N names one)"
            )
        shadow = black[0]
    has_shadows = any(frame.kind == SHADOW for frame in animation.frames)
    return Choice(transparent, shadow if has_shadows else None)


def save(values: Values, target: Path, indexed: Planes, options: Options, timings: Timings) -> Path:
    """Writes one indexed PNG, naming its transparent index in its text."""
    import numpy as np

    height, width = values.shape
    pixels = np.ascontiguousarray(values).tobytes()
    text = {TRANSPARENT_TEXT: str(indexed.choice.transparent)}
    return save_png(target, pixels, (width, height), options, timings, indexed.palette, text)


def index_meta(meta: Dict[str, object], choice: Choice) -> None:
    """What a description of palette images says of them: the format as
    Aseprite names it, and the indices that stand for unpainted pixels and
    shadow."""
    meta["format"] = "I8"  # as Aseprite names an indexed sheet
    meta["transparentIndex"] = choice.transparent
    if choice.shadow is not None:
        meta["shadowIndex"] = choice.shadow
