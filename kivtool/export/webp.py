"""The webp form: the animation on the common canvas as an animated WebP,
lossless."""

from __future__ import annotations

from pathlib import Path
from typing import IO, Any, Callable, List

from kivtool.export.animated import save_arguments, write_animated
from kivtool.export.job import FROM_STEPS, Form, Job


def encoder(job: Job, target: Path) -> Callable[[IO[bytes]], Any]:
    first = (job.pictures or [])[0]
    arguments = save_arguments(job)
    return lambda file: first.save(file, format="WEBP", lossless=True, exact=True, quality=100, method=4, **arguments)


def write(job: Job) -> List[Path]:
    return write_animated(job, "webp", encoder)


FORM = Form(
    "webp",
    "<stem>.webp, the same, lossless (exact pixels)",
    FROM_STEPS,
    write,
    needs=("PIL.Image", "PIL.WebPImagePlugin"),
    # A WebP frame duration has 24 bits.
    longest_step_ms=16_777_215,
)
