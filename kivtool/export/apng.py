"""The apng form: the animation on the common canvas as an animated PNG,
lossless."""

from __future__ import annotations

from pathlib import Path
from typing import IO, Any, Callable, List

from kivtool.export.animated import save_arguments, write_animated
from kivtool.export.job import FROM_STEPS, Form, Job


def encoder(job: Job, target: Path) -> Callable[[IO[bytes]], Any]:
    first = (job.pictures or [])[0]
    arguments = save_arguments(job)
    return lambda file: first.save(file, format="PNG", compress_level=job.options.png_compression, **arguments)


def write(job: Job) -> List[Path]:
    return write_animated(job, "apng", encoder)


FORM = Form(
    "apng",
    "<stem>.apng, the same, lossless (exact pixels)",
    FROM_STEPS,
    write,
    needs=("PIL.Image", "PIL.PngImagePlugin"),
    # Pillow writes an APNG delay as a 16-bit fraction of a second: every
    # whole number of ms up to 65535 is exact.
    longest_step_ms=65_535,
)
