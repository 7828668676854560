"""The frames form: every frame as rendered, one PNG each, and beside them
`<stem>_frames.json`, the list that `kivtool import` reads back
(kivtool.formats.frames_list describes and reads it)."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Dict, List

from kivtool import __version__
from kivtool.animation import Animation
from kivtool.export import indexed
from kivtool.export.common import Options, duration_ms, frame_name, save_png, write_description
from kivtool.export.describe import frame_tags, placement
from kivtool.export.job import FROM_FRAMES, Form, Job
from kivtool.formats.frames_list import description_name
from kivtool.formats.indexed import frame_values

# A frame's time as a signed 32-bit reader takes it.
LONGEST_LISTED_MS = 2**31 - 1


def write(job: Job) -> List[Path]:
    animation, options = job.animation, job.options
    assert animation.loaded is not None
    written = []
    for frame in animation.frames:
        if not frame.is_empty:
            pixels = animation.loaded.rgba(frame.index)
            target = job.directory / f"{frame_name(animation.stem, frame.index)}.png"
            written.append(save_png(target, pixels, (frame.width, frame.height), options, job.timings))
    # Beside the images, what they do not hold (offsets, kinds, speed), so
    # that `kivtool import` makes the animation again from them alone.
    listed = description(animation, listed_duration(options))
    written.append(write_description(job.directory / description_name(animation.stem), listed))
    return written


def write_indexed(job: Job) -> List[Path]:
    """The frames as palette PNGs, and their list naming the indices that
    stand for unpainted and shadow pixels."""
    animation, planes = job.animation, job.planes
    assert planes is not None
    written = []
    for frame, plane in zip(animation.frames, planes.planes):
        if plane is not None:
            target = job.directory / f"{frame_name(animation.stem, frame.index)}.png"
            values = frame_values(frame.kind, plane, planes.choice)
            written.append(indexed.save(values, target, planes, job.options, job.timings))
    listed = description(animation, listed_duration(job.options))
    indexed.index_meta(listed["meta"], planes.choice)
    written.append(write_description(job.directory / description_name(animation.stem), listed))
    return written


def listed_duration(options: Options) -> int:
    """Each frame's time in the list: an fps near 0 is no refusal for the
    frames, whose images carry no time, so the longest time a reader takes
    stands for any longer one."""
    try:
        return min(duration_ms(options), LONGEST_LISTED_MS)
    except OverflowError:  # 1000 / fps is infinite
        return LONGEST_LISTED_MS


def description(animation: Animation, duration: int) -> Dict[str, Any]:
    """The frames' description: every frame's image file (as the frames
    form names them), size, placement and kind, each `duration` ms long."""
    stem = animation.stem
    entries = {}
    for frame in animation.frames:
        name = frame_name(stem, frame.index)
        entries[name] = {
            "file": None if frame.is_empty else f"{name}.png",
            "sourceSize": {"w": frame.width, "h": frame.height},
            **placement(frame, duration),
        }
    return {
        "frames": entries,
        "meta": {
            "app": "kivtool",
            "version": __version__,
            "format": "RGBA8888",
            "scale": "1",
            "speed": animation.speed,
            "frameTags": frame_tags(animation),
        },
    }


FORM = Form(
    "frames",
    "<stem>_<NNN>.png, every frame as rendered, NNN its index in the\n"
    "file (a 0 x 0 frame has no image and gets no file), and\n"
    "<stem>_frames.json, the sheet's description with each frame's file\n"
    "instead of a rectangle: `kivtool import` reads it back",
    FROM_FRAMES,
    write,
    # The core writes the PNG files from the rendered pixels.
    needs=(),
    write_indexed=write_indexed,
    indexed_needs=("numpy",),
)
