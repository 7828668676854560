"""The canvas rule: the steps of an animation and the common canvas around
the anchor that the animated forms and `placed` draw them on.

Every frame of an animation file is its own small image with an offset: the
frame's top-left corner sits at anchor + (x_offset, y_offset), where the
anchor is a point the game places (typically the ground under a sprite).
The canvas is the smallest rectangle that covers every frame at its offset;
a step is one frame drawn over what goes under it (the background, and its
shadow when shadows are drawn under).

The viewer's page repeats `canvas_of` and `compose` in JavaScript
(`canvasBox` and `compositeOver` in kivtool/view/static/animation.js), so
that what it plays equals the exported pixels byte for byte; it gets its
steps from `plan_steps` through the server. A change here is made there too.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, List, Optional, Tuple

from kivtool.animation import BACKGROUND, SHADOW, Animation
from kivtool.export.common import (
    SHADOWS_AS_STEPS,
    SHADOWS_AUTO,
    SHADOWS_UNDER,
    ExportError,
    Options,
    Timings,
    check_memory,
)

if TYPE_CHECKING:
    from PIL import Image


@dataclass
class Step:
    """One step of the animation: the frame shown (its index in the file)
    and what is drawn under it."""

    index: int
    under: List[int]


@dataclass
class Canvas:
    left: int  # anchor-relative position of the canvas's top-left corner
    top: int
    width: int
    height: int


def canvas_of(animation: Animation) -> Canvas:
    """The smallest rectangle that covers every frame of non-zero size at its
    offset around the common anchor."""
    drawn = [frame for frame in animation.frames if not frame.is_empty]
    if not drawn:
        raise ExportError(f"{animation.path}: nothing to show: every frame is 0 × 0")
    left = min(frame.x_offset for frame in drawn)
    top = min(frame.y_offset for frame in drawn)
    right = max(frame.x_offset + frame.width for frame in drawn)
    bottom = max(frame.y_offset + frame.height for frame in drawn)
    return Canvas(left, top, right - left, bottom - top)


def plan_steps(animation: Animation, shadows_mode: str) -> List[Step]:
    """The steps of the animation in file order and what each draws under
    its frame: the background, and the shadow that goes with it when shadows
    are drawn under (SHADOWS_UNDER, or SHADOWS_AUTO when they pair)."""
    background = [frame.index for frame in animation.frames if frame.kind == BACKGROUND]
    shadows = [frame.index for frame in animation.frames if frame.kind == SHADOW]
    sprites = [frame.index for frame in animation.frames if frame.kind not in (BACKGROUND, SHADOW)]
    if shadows_mode == SHADOWS_AUTO:
        pair = bool(shadows) and bool(sprites) and len(shadows) in (1, len(sprites))
        shadows_mode = SHADOWS_UNDER if pair else SHADOWS_AS_STEPS
    if shadows_mode == SHADOWS_AS_STEPS:
        return [Step(frame.index, list(background)) for frame in animation.frames if frame.kind != BACKGROUND]
    if not sprites:
        raise ExportError(
            f"{animation.path}: --shadows-under leaves nothing to play: every frame is a shadow or the background"
        )
    if len(shadows) == len(sprites):
        pairs = list(zip(sprites, shadows))
    elif len(shadows) == 1:
        pairs = [(sprite, shadows[0]) for sprite in sprites]
    elif not shadows:  # nothing to draw under
        return [Step(sprite, list(background)) for sprite in sprites]
    else:
        raise ExportError(
            f"{animation.path}: --shadows-under needs one shadow frame, or one for each of "
            f"the {len(sprites)} other frames; the file has {len(shadows)}"
        )
    return [Step(sprite, background + [shadow]) for sprite, shadow in pairs]


def compose(
    canvas: Canvas, step: Step, animation: Animation, images: List[Optional[Image.Image]], scale: int
) -> Image.Image:
    """The step's picture: its frames drawn bottom first at their offsets on
    the canvas, enlarged `scale` times."""
    from PIL import Image

    picture = Image.new("RGBA", (canvas.width, canvas.height), (0, 0, 0, 0))
    for index in step.under + [step.index]:
        image = images[index]
        if image is None:
            continue  # a 0 x 0 frame is an empty step
        frame = animation.frames[index]
        picture.alpha_composite(image, (frame.x_offset - canvas.left, frame.y_offset - canvas.top))
    if scale != 1:
        picture = picture.resize((canvas.width * scale, canvas.height * scale), Image.Resampling.NEAREST)
    return picture


def composed_steps(
    animation: Animation, images: List[Optional[Image.Image]], options: Options, timings: Timings
) -> Tuple[List[Step], List[Image.Image]]:
    """Every step of the animation and its picture on the canvas, checked
    against the memory budget before the first is made."""
    start = time.perf_counter()
    canvas = canvas_of(animation)
    steps = plan_steps(animation, options.shadows)
    if not steps:
        raise ExportError(f"{animation.path}: no frame to play: the file holds only its background frame")
    # Every step is held as a picture until the files are written, and
    # composing one takes up to two more of its size.
    check_memory(
        animation,
        f"{len(steps)} steps on a canvas of {canvas.width * options.scale} × "
        f"{canvas.height * options.scale} pixels" + (f" (--scale {options.scale})" if options.scale != 1 else ""),
        (len(steps) + 2) * canvas.width * canvas.height * options.scale**2 * 4,
    )
    pictures = [compose(canvas, step, animation, images, options.scale) for step in steps]
    timings.compose += time.perf_counter() - start
    return steps, pictures
