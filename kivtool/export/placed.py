"""The placed form: every step of the animation as a still PNG on the
common canvas, `<stem>_placed_<NNN>.png`, NNN the index of the frame the
step shows."""

from __future__ import annotations

from pathlib import Path
from typing import List

from kivtool.export.common import frame_name, save_image_png
from kivtool.export.job import FROM_STEPS, Form, Job


def write(job: Job) -> List[Path]:
    stem = job.animation.stem
    return [
        save_image_png(
            picture, job.directory / f"{frame_name(stem, step.index, 'placed')}.png", job.options, job.timings
        )
        for step, picture in zip(job.steps, job.pictures or [])
    ]


FORM = Form(
    "placed",
    "<stem>_placed_<NNN>.png, every step of the animation as a still\n"
    "image on the common canvas, exactly as the animated forms show it",
    FROM_STEPS,
    write,
    needs=("PIL.Image",),
)
