"""What the animated forms (gif, apng, webp) share: one file of every step
on the common canvas, `<stem>.<form>`, encoded by Pillow."""

from __future__ import annotations

import struct
import time
from pathlib import Path
from typing import IO, Any, Callable, Dict, List

from kivtool.export.common import ExportError, duration_ms
from kivtool.export.job import Job
from kivtool.overwrite import write_whole

# A form's encoder: given the job and the file's path, what writes the file
# to an open stream.
Encoder = Callable[[Job, Path], Callable[[IO[bytes]], Any]]


def write_animated(job: Job, suffix: str, encoder: Encoder) -> List[Path]:
    """Writes `<stem>.<suffix>` whole through `encoder`."""
    target = job.directory / f"{job.animation.stem}.{suffix}"
    start = time.perf_counter()
    try:
        write_whole(target, encoder(job, target))
    except OSError as error:
        raise ExportError(f"{target}: cannot write: {error.strerror or error}") from None
    except (ValueError, OverflowError, struct.error) as error:  # a timing the form cannot store
        raise ExportError(f"{target}: cannot write: {error}") from None
    job.timings.encode += time.perf_counter() - start
    return [target]


def save_arguments(job: Job) -> Dict[str, Any]:
    """What Pillow's save is given for every animated form: the steps after
    the first, each 1000/fps ms long, played in a loop."""
    pictures = job.pictures or []
    return {"save_all": True, "append_images": pictures[1:], "duration": duration_ms(job.options), "loop": 0}
