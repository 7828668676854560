"""The gif form: the animation on the common canvas as an animated GIF, up
to 255 colours a step, its transparency one bit."""

from __future__ import annotations

import math
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Callable, List, Tuple

from kivtool.export.animated import save_arguments, write_animated
from kivtool.export.job import FROM_STEPS, Form, Job

if TYPE_CHECKING:
    from PIL import Image

# Players show a GIF step shorter than this many hundredths of a second as
# ten of them; every step is made at least this long.
GIF_MIN_DELAY_CS = 2


def encoder(job: Job, target: Path) -> Callable[[IO[bytes]], Any]:
    options = job.options
    arguments = save_arguments(job)
    # Each step replaces the last: clearing to the background colour keeps
    # pixels of the step before from showing through.
    steps = [gif_step(picture) for picture in job.pictures or []]
    arguments["append_images"] = steps[1:]
    delays, raised = gif_delays_cs(len(steps), options.fps)
    arguments["duration"] = [10 * delay for delay in delays]
    if raised:
        job.warnings.append(
            f"{target}: steps shorter than {GIF_MIN_DELAY_CS}/100 s were made "
            f"{GIF_MIN_DELAY_CS}/100 s long (GIF players slow shorter ones down), "
            f"so it plays slower than {options.fps:g} steps per second"
        )
    return lambda file: steps[0].save(file, format="GIF", disposal=2, optimize=False, **arguments)


def write(job: Job) -> List[Path]:
    return write_animated(job, "gif", encoder)


def _half_up(value: float) -> int:
    return math.floor(value + 0.5)


def gif_delays_cs(steps: int, fps: float) -> Tuple[List[int], bool]:
    """The delay of each GIF step in hundredths of a second, and whether any
    had to be raised to the least that players honour. Step i ends where
    the clock says step i + 1 begins, so that the delays add up to the
    animation's length instead of each one's rounding error."""
    delays = []
    raised = False
    for i in range(steps):
        delay = _half_up(100 * (i + 1) / fps) - _half_up(100 * i / fps)
        if delay < GIF_MIN_DELAY_CS:
            delay, raised = GIF_MIN_DELAY_CS, True
        delays.append(delay)
    return delays, raised


def gif_step(picture: Image.Image) -> Image.Image:
    """One step as a GIF frame: up to 255 colours and one transparent index.
    A step with at most 255 colours keeps them exactly; one with more is
    quantized. Pixels less than half opaque become transparent."""
    import numpy as np
    from PIL import Image

    rgba = np.asarray(picture)
    clear = rgba[..., 3] < 128
    keys = (rgba[..., 0].astype(np.uint32) << 16) | (rgba[..., 1].astype(np.uint32) << 8) | rgba[..., 2]
    colors, inverse = np.unique(keys[~clear], return_inverse=True)
    if len(colors) <= 255:
        indices = np.full(clear.shape, len(colors), dtype=np.uint8)
        indices[~clear] = inverse.reshape(-1)
        palette = np.stack([(colors >> 16) & 255, (colors >> 8) & 255, colors & 255], axis=1)
        step = Image.frombytes("P", picture.size, indices.tobytes())
        step.putpalette(palette.astype(np.uint8).tobytes() + bytes(3))
        transparent = len(colors)
    else:
        step = picture.convert("RGB").quantize(255, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
        indices = np.array(step)
        indices[clear] = 255
        palette_bytes = step.getpalette() or []
        step = Image.frombytes("P", picture.size, indices.tobytes())
        step.putpalette(bytes(palette_bytes[: 255 * 3]).ljust(255 * 3, b"\0") + bytes(3))
        transparent = 255
    step.info["transparency"] = transparent
    return step


FORM = Form(
    "gif",
    "<stem>.gif, the animation on one canvas around the common anchor;\n"
    "GIF keeps up to 255 colours per step exactly and quantizes steps\n"
    "with more, and its transparency is one bit: a pixel less than\n"
    "half opaque becomes transparent, any other opaque",
    FROM_STEPS,
    write,
    needs=("numpy", "PIL.Image", "PIL.GifImagePlugin"),
    # A GIF delay is a 16-bit count of hundredths, less one for the
    # rounding of the delays.
    longest_step_ms=655_340,
)
