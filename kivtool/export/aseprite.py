"""The aseprite form: `<stem>.aseprite`, the animation as the pixel
editor's own file, for artists to edit and for engines that import it.

The sprite is the `placed` form's canvas around the same anchor, and its
frames are the animation's steps (`canvas.plan_steps`), step i lasting
round(1000 (i + 1) / fps) - round(1000 i / fps) ms so that the steps add up
to the animation's length. Its layers, bottom to top, are those the steps
need of `background` (the background frame under every step, as linked
cels), `shadow` (shadow frames, paired as the other forms pair them, or as
steps of their own) and `frames`. Each cel is exactly its frame's box at
the anchor plus the frame's offsets, so that moving a cel in the editor
moves the frame, and composited as Aseprite composites, step i is the
`placed` form's step i.

It is indexed (the animation palette's entries with their alpha, the
transparent index in the header, every cel holding the indices the runs
paint) whenever `--indexed` could write the animation, with the same
choice of transparent and shadow index; else RGBA, with one warning line
saying why.

What the editor has no place for is kept where an import finds it: a slice
`anchor` over the canvas whose pivot is the anchor; a tag over all steps
named after the stem (and, where shadows play as steps, one per run of
`frames` and of `shadows`); in the sprite's user data the file's speed and
its 0 × 0 frames (a cel cannot be empty), in each cel's the frame it shows
and that frame's box, since the editor shrinks cels to their painted
pixels when it saves.
"""

from __future__ import annotations

import json
import math
import time
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Optional, Tuple

from kivtool import _core
from kivtool.animation import BACKGROUND, SHADOW, Animation
from kivtool.export import indexed
from kivtool.export.canvas import Canvas, Step, canvas_of, plan_steps
from kivtool.export.common import ExportError
from kivtool.export.job import FROM_FRAMES, FROM_IMAGES, Form, Job, prepare
from kivtool.formats.aseprite import model
from kivtool.formats.aseprite.write import encode
from kivtool.formats.indexed import PALETTE_SIZE, SHADOW_COLOR, frame_values
from kivtool.overwrite import replace_file

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

# A frame's duration is a WORD of ms.
LONGEST_STEP_MS = 65_535
# The canvas's sides are WORDs, a cel's place SHORTs.
LONGEST_SIDE = 65_535
FURTHEST_CEL = 32_767
# The layers, bottom to top, and which frames go on each.
LAYER_OF_KIND = {BACKGROUND: "background", SHADOW: "shadow"}
FRAMES_LAYER = "frames"
LAYER_ORDER = ("background", "shadow", FRAMES_LAYER)
# Colours the editor shows the tags and the slice in.
STEM_TAG_COLOR = (0, 0, 0)
RUN_TAG_COLORS = {FRAMES_LAYER: (80, 160, 255), "shadows": (128, 128, 128)}
SLICE_COLOR = (0, 0, 255, 255)
# The key under which the user data texts hold what this tool wrote.
USER_DATA_KEY = "kivtool"


def step_durations(steps: int, fps: float) -> List[int]:
    """Each step's duration in ms: step i ends where the clock says step
    i + 1 begins (halves rounded up), so the durations add up to the
    animation's length instead of each one's rounding error. At most 1000
    steps a second, no step is 0 ms."""
    ends = [math.floor(1000 * i / fps + 0.5) for i in range(steps + 1)]
    return [end - start for start, end in zip(ends, ends[1:])]


def user_data_text(values: Dict[str, object]) -> str:
    return json.dumps({USER_DATA_KEY: values}, separators=(",", ":"))


def write(job: Job) -> List[Path]:
    animation = job.animation
    target = job.directory / f"{animation.stem}.aseprite"
    start = time.perf_counter()
    sprite = sprite_of(job, target)
    try:
        contents = encode(sprite)
    except ValueError as error:  # checked before: a fault of this module
        raise ExportError(f"{target}: cannot write: {error}") from None
    try:
        replace_file(target, contents)
    except OSError as error:
        raise ExportError(f"{target}: cannot write: {error.strerror or error}") from None
    job.timings.encode += time.perf_counter() - start
    return [target]


def sprite_of(job: Job, target: Path) -> model.Sprite:
    """The sprite of the job's animation; warnings about it go to the
    job's."""
    animation, options = job.animation, job.options
    canvas = canvas_of(animation)
    steps = plan_steps(animation, options.shadows)
    if not steps:
        raise ExportError(f"{animation.path}: no frame to play: the file holds only its background frame")
    check_limits(animation, canvas, steps, options.fps)
    planes = indexed_planes(job, target)
    if planes is None:
        prepare(job, FROM_IMAGES)

    layers = [
        name for name in LAYER_ORDER if any(layer_of(animation.frames[i]) == name for i in shown(animation, steps))
    ]
    sprite = model.Sprite(
        canvas.width,
        canvas.height,
        model.INDEXED if planes is not None else model.RGBA,
        palette=list(animation.palette()[:PALETTE_SIZE]),
        transparent_index=planes.choice.transparent if planes is not None else 0,
        layers=[model.Layer(name) for name in layers],
    )
    first_step: Dict[int, int] = {}  # frame index: the step whose cel holds its pixels
    for number, (step, duration) in enumerate(zip(steps, step_durations(len(steps), options.fps))):
        frame = model.Frame(duration)
        for index in sorted(
            set(step.under + [step.index]), key=lambda i: LAYER_ORDER.index(layer_of(animation.frames[i]))
        ):
            info = animation.frames[index]
            if info.is_empty:
                continue
            cel = model.Cel(layers.index(layer_of(info)), info.x_offset - canvas.left, info.y_offset - canvas.top)
            if index in first_step:
                cel.link = first_step[index]
            else:
                first_step[index] = number
                cel.width, cel.height = info.width, info.height
                cel.pixels = cel_pixels(job, info, planes)
                cel.user_data = model.UserData(
                    user_data_text(
                        {
                            "frame": index,
                            "x_offset": info.x_offset,
                            "y_offset": info.y_offset,
                            "width": info.width,
                            "height": info.height,
                        }
                    )
                )
            frame.cels.append(cel)
        sprite.frames.append(frame)

    sprite.speed = sprite.frames[0].duration
    sprite.user_data = model.UserData(user_data_text(sprite_values(animation)))
    sprite.tags = tags_of(animation, steps)
    sprite.slices = [
        model.Slice(
            "anchor",
            [model.SliceKey(0, 0, 0, canvas.width, canvas.height, pivot=(-canvas.left, -canvas.top))],
            model.UserData(color=SLICE_COLOR),
        )
    ]
    check_blending(job, target, sprite, planes)
    return sprite


def check_limits(animation: Animation, canvas: Canvas, steps: List[Step], fps: float) -> None:
    if max(canvas.width, canvas.height) > LONGEST_SIDE:
        raise ExportError(
            f"{animation.path}: its canvas of {canvas.width} × {canvas.height} pixels is larger than an Aseprite "
            f"sprite's {LONGEST_SIDE} a side"
        )
    far = [
        frame
        for frame in animation.frames
        if not frame.is_empty and max(frame.x_offset - canvas.left, frame.y_offset - canvas.top) > FURTHEST_CEL
    ]
    if far:
        raise ExportError(
            f"{animation.path}: frame {far[0].index} lies more than {FURTHEST_CEL} pixels from the canvas's corner, "
            "further than an Aseprite cel can"
        )
    if len(steps) > 0xFFFF:
        raise ExportError(f"{animation.path}: {len(steps)} steps, more than an Aseprite file's 65,535 frames")
    longest = max(step_durations(len(steps), fps))
    if longest > LONGEST_STEP_MS:
        raise ExportError(
            f"{animation.path}: --fps {fps:g} makes steps of {longest:,} ms; an Aseprite frame lasts at most "
            f"{LONGEST_STEP_MS:,} ms"
        )


def layer_of(frame: _core.Frame) -> str:
    return LAYER_OF_KIND.get(frame.kind, FRAMES_LAYER)


def shown(animation: Animation, steps: List[Step]) -> List[int]:
    """The frames the steps show that have pixels."""
    indices = {index for step in steps for index in step.under + [step.index]}
    return [index for index in sorted(indices) if not animation.frames[index].is_empty]


def indexed_planes(job: Job, target: Path) -> Optional[indexed.Planes]:
    """The frames' index planes when the animation can be written indexed
    (as `--indexed` would write it); else None, with a warning saying why."""
    if job.planes is None:
        try:
            job.planes = indexed.planes_of(job.animation, job.options)
        except ExportError as error:
            reason = str(error)
            prefix = f"{job.animation.path}: "
            job.warnings.append(
                f"{target}: written in RGBA colour mode, not indexed: "
                f"{reason[len(prefix) :] if reason.startswith(prefix) else reason}"
            )
            return None
    return job.planes


def cel_pixels(job: Job, info: _core.Frame, planes: Optional[indexed.Planes]) -> bytes:
    if planes is not None:
        plane = planes.planes[info.index]
        assert plane is not None
        return bytes(frame_values(info.kind, plane, planes.choice).tobytes())
    image = (job.images or [])[info.index]
    assert image is not None
    return image.tobytes()


def sprite_values(animation: Animation) -> Dict[str, object]:
    values: Dict[str, object] = {"speed": animation.speed}
    empty = [
        {"frame": frame.index, "kind": frame.kind, "x_offset": frame.x_offset, "y_offset": frame.y_offset}
        for frame in animation.frames
        if frame.is_empty
    ]
    if empty:
        values["empty_frames"] = empty
    return values


def tags_of(animation: Animation, steps: List[Step]) -> List[model.Tag]:
    """A tag over every step named after the stem; where shadows play as
    steps, one for each run of steps of shadows and of other frames."""
    tags = [model.Tag(animation.stem, 0, len(steps) - 1, color=STEM_TAG_COLOR)]
    kinds = ["shadows" if animation.frames[step.index].kind == SHADOW else FRAMES_LAYER for step in steps]
    if "shadows" in kinds:
        first = 0
        for number in range(1, len(kinds) + 1):
            if number == len(kinds) or kinds[number] != kinds[first]:
                tags.append(model.Tag(kinds[first], first, number - 1, color=RUN_TAG_COLORS[kinds[first]]))
                first = number
    for tag in tags:
        tag.user_data = model.UserData(color=(*tag.color, 255))
    return tags


def check_blending(job: Job, target: Path, sprite: model.Sprite, planes: Optional[indexed.Planes]) -> None:
    """A warning where Aseprite's picture of a step may differ from the
    other forms': a shadow index that is not opaque black, or a partly
    transparent pixel over another layer's (Aseprite rounds such blends its
    own way, and composes indexed images index for index)."""
    import numpy as np

    if planes is not None and planes.choice.shadow is not None:
        color = tuple(sprite.palette[planes.choice.shadow])
        if color != SHADOW_COLOR:
            job.warnings.append(
                f"{target}: shadow pixels take index {planes.choice.shadow}, {color}, where the other forms "
                f"draw {SHADOW_COLOR}"
            )
    alphas = np.array([color[3] for color in sprite.palette], dtype=np.uint8)
    if planes is not None:
        alphas = np.concatenate([alphas, np.zeros(256 - len(alphas), dtype=np.uint8)])
        if (np.delete(alphas, sprite.transparent_index) == 255).all():
            return

    known: Dict[Tuple[int, int], Tuple["npt.NDArray[np.uint8]", "npt.NDArray[np.bool_]"]] = {}

    def alpha_of(number: int, cel: model.Cel) -> Tuple["npt.NDArray[np.uint8]", "npt.NDArray[np.bool_]"]:
        """The cel's alpha, and its partly transparent pixels (worked out
        once for the linked cels of one)."""
        key = (cel.layer, number if cel.link is None else cel.link)
        if key not in known:
            shown_cel = sprite.cel(number, cel.layer)
            assert shown_cel is not None and shown_cel.pixels is not None
            pixels = np.frombuffer(shown_cel.pixels, dtype=np.uint8)
            if planes is None:
                alpha = pixels[3::4].reshape(shown_cel.height, -1)
                known[key] = alpha, (alpha > 0) & (alpha < 255)
            else:
                values = pixels.reshape(shown_cel.height, -1)
                alpha = alphas[values]
                known[key] = alpha, (values != sprite.transparent_index) & (alpha < 255)
        return known[key]

    for number, frame in enumerate(sprite.frames):
        cels = [(cel, *alpha_of(number, cel)) for cel in frame.cels]
        if not any(partly.any() for _, _, partly in cels[1:]):
            continue
        below = np.zeros((sprite.height, sprite.width), dtype=bool)
        for cel, alpha, partly in cels:
            area = (slice(cel.y, cel.y + alpha.shape[0]), slice(cel.x, cel.x + alpha.shape[1]))
            overlap = partly & below[area]
            if overlap.any():
                y, x = (int(value) for value in np.argwhere(overlap)[0])
                job.warnings.append(
                    f"{target}: step {number} draws a partly transparent pixel at ({cel.x + x}, {cel.y + y}) over "
                    "another layer's; Aseprite blends such pixels by its own rounding, so there it may show a "
                    "slightly different colour than the other forms"
                )
                return
            below[area] |= alpha > 0


FORM = Form(
    "aseprite",
    "<stem>.aseprite, Aseprite's own file: the steps on the canvas of\n"
    "placed, in layers background, shadow and frames (each cel the\n"
    "frame's own box, so that moving it moves the frame), a tag over the\n"
    "steps and a slice `anchor` whose pivot is the anchor; indexed colour\n"
    "(--transparent-index, --shadow-index) wherever --indexed could write\n"
    "the animation, else RGBA with a warning saying why",
    FROM_FRAMES,
    write,
    needs=("numpy", "PIL.Image"),
    longest_step_ms=LONGEST_STEP_MS,
    write_indexed=write,
    indexed_needs=("numpy",),
)
