"""The written file loaded back as the game would load it and compared
with what was meant: frame count, background flag, speed, and for every
frame its size, offsets, shadow flag and each pixel where it lies; frames
read by index, each pixel's index too."""

from __future__ import annotations

from pathlib import Path
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

from kivtool import _core
from kivtool.animation import planes_of
from kivtool.importing.mapping import Plan
from kivtool.palette_index import color_text


class VerificationFailed(Exception):
    """The written file does not load back as what was meant: a fault of the
    encoder. The text says where the two differ."""


def verify(path: Path, plan: Plan, palette: Optional[Path] = None) -> None:
    """Loads `path` as the game would (or with `palette` instead of the one
    its stored location finds) and compares it with the plan."""
    try:
        data = _core.read_file(str(path))
    except OSError as error:
        raise VerificationFailed(f"the written file cannot be read: {error.strerror or error}") from None
    loaded = _core.Animation(str(path.absolute()), data, str(palette.absolute()) if palette is not None else "")
    if loaded.outcome is _core.LoadOutcome.loaded:
        loaded.render()
    messages = loaded.errors
    if loaded.outcome is not _core.LoadOutcome.loaded:
        raise VerificationFailed("the written file does not load" + (f": {messages[0]}" if messages else ""))
    expected_count = len(plan.expected)
    header = [
        ("frame count", loaded.frame_count, expected_count),
        ("background flag", loaded.has_background, plan.has_background),
        ("speed", loaded.speed, plan.speed),
    ]
    for what, got, wanted in header:
        if got != wanted:
            raise VerificationFailed(f"the file reads back with {what} {got}, not {wanted}")
    frames = loaded.frames
    if len(frames) != expected_count:
        raise VerificationFailed(f"{len(frames)} frames render, not {expected_count}")
    for i, (frame, pixels) in enumerate(zip(frames, plan.expected)):
        name = plan.names[i]
        height, width = pixels.shape
        x_offset, y_offset = plan.offsets[i]
        fields = [
            ("width", frame.width, width),
            ("height", frame.height, height),
            ("x offset", frame.x_offset, x_offset),
            ("y offset", frame.y_offset, y_offset),
            ("shadow flag", frame.is_shadow, plan.shadows[i]),
        ]
        for what, got, wanted in fields:
            if got != wanted:
                raise VerificationFailed(f"{name} reads back with {what} {got}, not {wanted}")
        # Compared where both lie; a copy of each frame would cost more than
        # the comparison.
        at = loaded.first_difference(i, np.ascontiguousarray(pixels, dtype="<u4"))
        if at >= 0:
            y, x = divmod(at, width)
            got = int.from_bytes(loaded.rgba(i)[4 * at : 4 * at + 4], "little")
            raise VerificationFailed(
                f"{name} renders pixel x={x}, y={y} as {color_text(got)}, not {color_text(pixels[y, x])}"
            )
    for i, planes in enumerate(plan.by_index):
        if planes is not None:
            verify_indices(plan.names[i], planes_of(loaded, i), planes)
    if messages:
        raise VerificationFailed(f"loading the written file reports: {messages[0]}")


def verify_indices(
    name: str,
    got: Tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_]],
    wanted: Tuple[npt.NDArray[np.bool_], Optional[npt.NDArray[np.uint8]]],
) -> None:
    """The frame paints exactly the planned pixels, each with its planned
    index (shadow frames have none)."""
    got_values, got_painted = got
    painted, values = wanted
    wrong = got_painted != painted
    if values is not None:
        wrong |= painted & (got_values != values)
    if wrong.any():
        y, x = (int(v) for v in np.argwhere(wrong)[0])

        def what(is_painted: bool, index: int) -> str:
            return ("a shadow" if values is None else f"index {index}") if is_painted else "nothing"

        shown = what(bool(got_painted[y, x]), int(got_values[y, x]))
        meant = what(bool(painted[y, x]), int(values[y, x]) if values is not None else 0)
        raise VerificationFailed(f"{name} paints pixel x={x}, y={y} with {shown}, not {meant}")
