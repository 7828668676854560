"""The sheet form: every frame packed into one image, `<stem>.png`, and its
description, `<stem>.json`, in the JSON-hash layout of Aseprite and
TexturePacker (kivtool.formats.sheet describes the layout and reads it
back)."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Any, Dict, List, Tuple

from kivtool import __version__
from kivtool.animation import Animation
from kivtool.export import indexed
from kivtool.export.common import ExportError, check_memory, duration_ms, frame_name, save_image_png, write_description
from kivtool.export.describe import frame_tags, placement
from kivtool.export.job import FROM_IMAGES, Form, Job
from kivtool.export.packing import pack
from kivtool.formats.indexed import frame_values


def write(job: Job) -> List[Path]:
    from PIL import Image

    animation, options = job.animation, job.options
    drawn = [(frame, image) for frame, image in zip(animation.frames, job.images or []) if image is not None]
    if not drawn:
        raise ExportError(f"{animation.path}: nothing to put on a sheet: every frame is 0 × 0")
    start = time.perf_counter()
    size, places = pack([image.size for _, image in drawn])
    check_memory(animation, f"a sheet of {size[0]} × {size[1]} pixels", 2 * size[0] * size[1] * 4)
    sheet = Image.new("RGBA", size, (0, 0, 0, 0))
    place_of: Dict[int, Tuple[int, int]] = {}
    for (frame, image), place in zip(drawn, places):
        sheet.paste(image, place)
        place_of[frame.index] = place
    job.timings.compose += time.perf_counter() - start
    sheet_json = description(animation, size, place_of, duration_ms(options))
    image_path = save_image_png(sheet, job.directory / f"{animation.stem}.png", options, job.timings)
    return [image_path, write_description(job.directory / f"{animation.stem}.json", sheet_json)]


def write_indexed(job: Job) -> List[Path]:
    """The sheet as a palette PNG, its description naming the indices that
    stand for unpainted and shadow pixels."""
    import numpy as np

    animation, planes = job.animation, job.planes
    assert planes is not None
    choice = planes.choice
    drawn = [(frame, plane) for frame, plane in zip(animation.frames, planes.planes) if plane is not None]
    if not drawn:
        raise ExportError(f"{animation.path}: nothing to put on a sheet: every frame is 0 × 0")
    start = time.perf_counter()
    size, places = pack([(frame.width, frame.height) for frame, _ in drawn])
    sheet = np.full((size[1], size[0]), choice.transparent, dtype=np.uint8)
    place_of: Dict[int, Tuple[int, int]] = {}
    for (frame, plane), (x, y) in zip(drawn, places):
        sheet[y : y + frame.height, x : x + frame.width] = frame_values(frame.kind, plane, choice)
        place_of[frame.index] = (x, y)
    job.timings.compose += time.perf_counter() - start

    sheet_json = description(animation, size, place_of, duration_ms(job.options))
    indexed.index_meta(sheet_json["meta"], choice)
    image_path = indexed.save(sheet, job.directory / f"{animation.stem}.png", planes, job.options, job.timings)
    return [image_path, write_description(job.directory / f"{animation.stem}.json", sheet_json)]


def description(
    animation: Animation, size: Tuple[int, int], place_of: Dict[int, Tuple[int, int]], duration: int
) -> Dict[str, Any]:
    """The sheet's description: every frame's rectangle in a sheet image of
    `size` (its top-left corner in `place_of`, by frame index; a 0 x 0
    frame has none), each `duration` ms long."""
    stem = animation.stem
    entries = {}
    for frame in animation.frames:
        x, y = place_of.get(frame.index, (0, 0))
        # A frame with no pixels keeps its width or height all the same:
        # it is part of the file and comes back on import.
        w, h = frame.width, frame.height
        entries[frame_name(stem, frame.index)] = {
            "frame": {"x": x, "y": y, "w": w, "h": h},
            "rotated": False,
            "trimmed": False,
            "spriteSourceSize": {"x": 0, "y": 0, "w": w, "h": h},
            "sourceSize": {"w": w, "h": h},
            **placement(frame, duration),
        }
    return {
        "frames": entries,
        "meta": {
            "app": "kivtool",
            "version": __version__,
            "image": f"{stem}.png",
            "format": "RGBA8888",
            "size": {"w": size[0], "h": size[1]},
            "scale": "1",
            "speed": animation.speed,
            "frameTags": frame_tags(animation),
        },
    }


FORM = Form(
    "sheet",
    "<stem>.png with every frame packed into one image, and <stem>.json\n"
    "in the JSON-hash layout of Aseprite and TexturePacker (frame\n"
    "rectangles, durations, pivot and anchor = the anchor as a\n"
    "fraction of the frame, plus the raw offsets and each frame's\n"
    "kind; meta.frameTags names the runs of frames, shadows and the\n"
    "background)",
    FROM_IMAGES,
    write,
    needs=("PIL.Image",),
    # What a signed 32-bit reader of the duration takes.
    longest_step_ms=2**31 - 1,
    write_indexed=write_indexed,
    indexed_needs=("numpy",),
)
